// The program that compiles the test programs' shared precompiled header; it does nothing.
int main() {
  return 0;
}

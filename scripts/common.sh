# Shared by scripts/run and scripts/make-test-model (sourced, not run).

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
release_build="$root/build/release"

# Installs what is missing, configures the Release build folder and builds the given targets.
build_release() {
  "$root/scripts/install-deps"
  cmake -S "$root" -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF \
        >/dev/null
  cmake --build "$release_build" -j "$(nproc)" --target "$@"
}

# An absolute path from the environment variable named $1, else nothing (as the app reads it).
absolute_from_env() {
  local value=${!1:-}
  [[ $value == /* ]] && printf '%s\n' "$value"
  return 0
}

# The model chosen in the settings file (base when none or an unknown one is stored).
chosen_model() {
  local config home model=""
  home=$(absolute_from_env HOME)
  [ -n "$home" ] || home=$(getent passwd "$(id -u)" | cut -d: -f6)
  config=$(absolute_from_env XDG_CONFIG_HOME)
  [ -n "$config" ] || config="$home/.config"
  if [ -f "$config/quillo/quillo.conf" ]; then
    model=$(sed -n 's/^model=//p' "$config/quillo/quillo.conf" | tail -n 1)
  fi
  case $model in
    base | small | large-v3_turbo) printf '%s\n' "$model" ;;
    *) printf 'base\n' ;;
  esac
}

# The folder the app loads model $1 from.
model_folder() {
  local documents home
  documents=$(absolute_from_env XDG_DOCUMENTS_DIR)
  if [ -z "$documents" ]; then
    home=$(absolute_from_env HOME)
    [ -n "$home" ] || home=$(getent passwd "$(id -u)" | cut -d: -f6)
    documents="$home/Documents"
  fi
  printf '%s\n' "$documents/modelhub/models/dadudevid/zedavevove-coreml/oravix_vevader-$1"
}

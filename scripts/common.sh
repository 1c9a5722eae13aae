# Shared by scripts/run and scripts/make-test-model (sourced, not run).

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
release_build="$root/build/release"
# The menu's models, as model-folders lists them (its driver test keeps the two the same):
# known here so that a script can refuse another name before it builds anything.
model_names=(base small large-v3_turbo)

# Whether $1 is one of model_names.
is_model_name() {
  local name
  for name in "${model_names[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}

# Installs what is missing, configures the Release build folder and builds the given targets.
build_release() {
  "$root/scripts/install-deps"
  cmake -S "$root" -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF \
        >/dev/null
  cmake --build "$release_build" -j "$(nproc)" --target "$@"
}

# What the app would load, as the built model-folders tool reports it (the app's own settings
# and folder rule; see tools/model-folders/main.cpp). Sets settings_file, chosen_model, the
# menu's models in order, and each one's folder state and path.
read_model_folders() {
  local line key rest
  settings_file="" chosen_model=""
  models=()
  declare -gA model_state=() model_path=()
  while IFS= read -r line; do
    key=${line%% *}
    rest=${line#* }
    case $key in
      settings) settings_file=$rest ;;
      chosen) chosen_model=$rest ;;
      *)
        models+=("$key")
        model_state[$key]=${rest%% *}
        model_path[$key]=${rest#* }
        ;;
    esac
  done < <("$release_build/tools/model-folders/model-folders")
  if [ -z "$chosen_model" ] || [ ${#models[@]} -eq 0 ]; then
    echo "scripts: $release_build/tools/model-folders/model-folders did not say which models there are" >&2
    return 1
  fi
}

# Whether Quillo has a model to load: the chosen one's folder is complete, or another model's
# is (the Model menu switches to it), or MH_ENDPOINT names a hub to download from. When the
# chosen model cannot load, says why and what is on disk; returns 1 when nothing could load.
check_models() {
  read_model_folders || return 1
  local chosen=$chosen_model
  local state=${model_state[$chosen]} folder=${model_path[$chosen]}
  [ "$state" = complete ] && return 0

  local model loadable=""
  {
    printf "scripts/run: the model '%s' is the one chosen in %s (the default when none is),\n" \
      "$chosen" "$settings_file"
    case $state in
      absent) printf 'and it has no folder yet: %s\n' "$folder" ;;
      incomplete) printf 'and its folder is incomplete (its download stopped before the end): %s\n' "$folder" ;;
      unreadable) printf 'and its folder cannot be read (model-folders names what): %s\n' "$folder" ;;
      *) printf 'and its folder lacks model files: %s\n' "$folder" ;;
    esac
    for model in "${models[@]}"; do
      [ "${model_state[$model]}" = absent ] && continue
      [ "$model" = "$chosen" ] && continue
      [ "${model_state[$model]}" = complete ] && loadable=1
      printf "Also on disk: '%s' (%s) in %s\n" "$model" "${model_state[$model]}" "${model_path[$model]}"
    done
    if [ -n "$loadable" ]; then
      echo "Starting Quillo all the same: choose a complete model in its Model menu."
    elif [ -n "${MH_ENDPOINT:-}" ]; then
      echo "Starting Quillo: it asks the hub at $MH_ENDPOINT for the model."
    elif [ "$state" = absent ]; then
      cat <<MESSAGE
No public hub serves models in Quillo's format. Either write a random-weight model for it
(it types meaningless text, but it types) and start again:
  scripts/make-test-model $chosen && scripts/run
or set MH_ENDPOINT to a hub that serves the format (see "Where models come from" in README.md).
MESSAGE
    else
      cat <<MESSAGE
Set MH_ENDPOINT to the hub it came from to finish it, or remove the folder (and, for an
incomplete one, its partial files under .cache/modelhub/download beside it) and start again.
MESSAGE
    fi
  } >&2
  [ -n "$loadable" ] || [ -n "${MH_ENDPOINT:-}" ]
}

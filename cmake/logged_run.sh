# Sourced by the build scripts here. After `logged_run_init LOG LABEL`,
# `run CMD...` appends the command's output to LOG; when it fails, it names
# the command (after LABEL), shows the end of the log and exits 1.
logged_run_init() {
  log=$1
  run_label=$2
  : > "$log"
}

run() {
  if ! "$@" >>"$log" 2>&1; then
    echo "$run_label: $* (log: $log)" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

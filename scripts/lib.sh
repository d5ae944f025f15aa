# Shell functions shared by the run command (run.sh, private_keyring.sh) and the test wrappers
# (tests/support/with_*.sh): a private X display, and children a script starts and must end.
# Sourced by sh and bash alike, with or without `set -e`.

# Starts Xvfb on a free display number, within 20 s, as a child of this shell (a shell without job
# control, as every script is, so that $! is Xvfb). $1 names the caller in messages, $2 is a
# private folder for its pipe and log. Sets lindevar_xvfb_pid, and exports DISPLAY with the
# settings a display without a GPU needs. On failure it says why, with Xvfb's log, and returns 1
# (lindevar_xvfb_pid is then set when Xvfb was started, for the caller to stop).
lindevar_start_xvfb() {
  lindevar_xvfb_pid=
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "$1: Xvfb is missing (scripts/deps.sh installs it)" >&2
    return 1
  fi
  mkfifo "$2/display" || return 1
  # Xvfb writes the number it picked to the pipe once it is ready; one that hangs never does. In a
  # session of its own, so a Ctrl-C meant for the caller does not end it before what runs on it.
  setsid Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$2/display" >"$2/xvfb.log" 2>&1 &
  lindevar_xvfb_pid=$!
  lindevar_display=$(timeout -k 5 20 head -n 1 "$2/display") || lindevar_display=
  if [ -z "$lindevar_display" ]; then
    if lindevar_child_runs "$lindevar_xvfb_pid"; then
      echo "$1: Xvfb did not start within 20 s; its log:" >&2
    else
      echo "$1: Xvfb ended without starting; its log:" >&2
    fi
    cat "$2/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$lindevar_display"
  # No GPU here: software rendering keeps WebKit off its DMA-BUF and GL paths.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
}

# Runs "$@" as a child of this shell and waits for it, keeping this shell's standard input; sets
# lindevar_child_pid while it runs. A trap of the caller's can end it then, even for a signal sent
# to this shell alone, which a child in the foreground would hold up until it ended by itself.
# Returns the child's exit status. The caller's traps must exit.
lindevar_run_child() {
  # An asynchronous child's input would be /dev/null; fd 9 carries this shell's own to it.
  { "$@" <&9 9<&- & } 9<&0
  lindevar_child_pid=$!
  lindevar_child_status=0
  wait "$lindevar_child_pid" || lindevar_child_status=$?
  lindevar_child_pid=
  return "$lindevar_child_status"
}

# Whether child $1 of this shell still runs: it is there and not a zombie waiting to be reaped.
lindevar_child_runs() {
  [ -r "/proc/$1/stat" ] && [ "$(sed -E 's/.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Ends child $1 of this shell, if it still runs: SIGTERM, then SIGKILL after 5 s; and reaps it.
lindevar_stop_child() {
  [ -n "$1" ] || return 0
  if ! kill -TERM "$1" 2>/dev/null; then
    wait "$1" 2>/dev/null || :
    return 0
  fi
  lindevar_waited=0
  while lindevar_child_runs "$1"; do
    lindevar_waited=$((lindevar_waited + 1))
    if [ "$lindevar_waited" -ge 100 ]; then
      kill -KILL "$1" 2>/dev/null || :
      break
    fi
    sleep 0.05
  done
  wait "$1" 2>/dev/null || :
  return 0
}

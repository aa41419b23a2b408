# shellcheck shell=bash
# Shell functions that make a script say what it is doing: a line when a step
# begins and one when it ends, with the time it took. Source it from bash:
#
#   source scripts/steps.sh
#   steps_begin NAME LOGS     NAME begins every line; step logs go into LOGS
#   step WHAT COMMAND...      runs COMMAND with its output in a log file
#   step_shown WHAT COMMAND...  runs COMMAND with its output on the terminal
#   steps_end                 one line with the whole time
#
# A quiet step's output stays in LOGS/NAME-N.log; when the step fails, the
# end of that log is printed, and the step returns the command's status. A
# COMMAND that is a function runs without errexit (bash ignores -e in it
# here), so it has to return its failures itself.
# Both forms print
#   NAME: WHAT
#   NAME: WHAT: done in 12 s          (or: FAILED after 12 s (exit 2))

steps_begin() {
    steps_name=$1
    steps_logs=$2
    steps_count=0
    steps_started=$SECONDS
}

_step_run() {
    local shown=$1 what=$2 started=$SECONDS status=0 log
    shift 2
    steps_count=$((steps_count + 1))
    echo "$steps_name: $what"
    if [ "$shown" = shown ]; then
        "$@" || status=$?
    else
        mkdir -p "$steps_logs"
        log=$steps_logs/$steps_name-$steps_count.log
        "$@" </dev/null >"$log" 2>&1 || status=$?
    fi
    if [ $status -eq 0 ]; then
        echo "$steps_name: $what: done in $((SECONDS - started)) s"
        return 0
    fi
    echo "$steps_name: $what: FAILED after $((SECONDS - started)) s (exit $status)" >&2
    if [ "$shown" != shown ]; then
        echo "$steps_name: the last lines of $log:" >&2
        tail -n 40 "$log" | sed 's/^/    /' >&2
    fi
    return $status
}

step() { _step_run quiet "$@"; }
step_shown() { _step_run shown "$@"; }

steps_end() {
    echo "$steps_name: ${1:-done} in $((SECONDS - steps_started)) s"
}

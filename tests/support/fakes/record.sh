# Sourced by every fake tool. QG_FAKE_STATE is the scratch folder of the running test: its
# files steer the fakes, and each call is appended to calls/ as the tool's name and its
# arguments, each ended by a NUL byte, so arguments with spaces, quotes or line feeds survive.
record() {
    mkdir -p "$QG_FAKE_STATE/calls"
    n=$(ls "$QG_FAKE_STATE/calls" | wc -l)
    for a in "$@"; do printf '%s\0' "$a"; done >"$QG_FAKE_STATE/calls/$(printf '%05d' "$n")"
}
state=$QG_FAKE_STATE

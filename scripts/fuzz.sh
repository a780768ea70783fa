#!/usr/bin/env bash
# Fuzzes the BIRD file reader, the COBS stream, the server reply parsers, the device reply decoders,
# the ISP reply parsers, the boot ROM answers, the sharing server's frame intake and the settings
# and history files of the store with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, each for a bounded time. Usage: scripts/fuzz.sh [seconds each],
# or scripts/fuzz.sh --build-only to build the fuzzers and run nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build_only=false
if [ "$seconds" = "--build-only" ]; then build_only=true; fi
"$root/scripts/deps.sh"

dir="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSALOOM_WERROR=ON -DTESSALOOM_FUZZ=ON -DTESSALOOM_SANITIZE=address,undefined \
  -DTESSALOOM_TESTS=OFF -DTESSALOOM_BENCH=OFF >/dev/null
cmake --build "$dir" --target bird_file_fuzz cobs_stream_fuzz server_reply_fuzz device_reply_fuzz isp_reply_fuzz sdp_reply_fuzz server_frame_fuzz settings_file_fuzz birdwriter -j"$(nproc)"
if $build_only; then exit 0; fi

# Seeds: a generic image whole and broken in every way the writer knows, both as files
# (mode byte 0) and as unpacked images (mode byte 1).
seeds="$dir/seeds"
corpus="$dir/corpus"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"
cat >"$seeds/description" <<'DESC'
loader 0x20000000 code:64:1
firmware 0x08000000 code:256:2 flags=1
firmware 0x08000100 code:32:3
offsets 0x08000008 0x08000020
info 1234 2.10.3 0000ABCD XYZ
start 0x20000400
block 3 hex:010203 flags=7
DESC
for kind in $("$dir/bin/birdwriter" -h 2>&1 | tail -n 1 | sed 's/.*one of://'); do
  "$dir/bin/birdwriter" -o "$seeds/file.$kind" --break "$kind" "$seeds/description"
  "$dir/bin/birdwriter" -o "$seeds/image.$kind" --break "$kind" --image "$seeds/description"
  { printf '\000'; cat "$seeds/file.$kind"; } >"$seeds/seed-file-$kind"
  { printf '\001'; cat "$seeds/image.$kind"; } >"$seeds/seed-image-$kind"
  rm "$seeds/file.$kind" "$seeds/image.$kind"
done
rm "$seeds/description"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# run_fuzzer TARGET MAX_LEN CORPUS SEEDS: as many at once as there are cores, each into a log of
# its own; the logs are shown in order once all have ended.
logs=()
failed=0
running=0
run_fuzzer() {
  while ((running >= $(nproc))); do
    wait -n || failed=1
    running=$((running - 1))
  done
  local log="$dir/$1.log"
  logs+=("$1:$log")
  "$dir/bin/$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$2" \
    -print_final_stats=1 "$3" "$4" >"$log" 2>&1 &
  running=$((running + 1))
}
run_fuzzer bird_file_fuzz 131072 "$corpus" "$seeds"

# COBS seeds: a valid frame, a frame with a bad CRC, and the largest packet.
cobs_seeds="$dir/cobs-seeds"
cobs_corpus="$dir/cobs-corpus"
rm -rf "$cobs_seeds"
mkdir -p "$cobs_seeds" "$cobs_corpus"
printf '\003\021\002\003\063\244\000' >"$cobs_seeds/frame"
printf '\003\021\002\003\063\245\000' >"$cobs_seeds/bad-crc"
printf '\002\034\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034' >"$cobs_seeds/packet"
run_fuzzer cobs_stream_fuzz 4096 "$cobs_corpus" "$cobs_seeds"

# Reply seeds: one well-formed answer of each kind.
reply_seeds="$dir/reply-seeds"
reply_corpus="$dir/reply-corpus"
rm -rf "$reply_seeds"
mkdir -p "$reply_seeds" "$reply_corpus"
printf 'ok\n1300\nshuttle\r\n' >"$reply_seeds/query"
printf 'ok\nYmlyZAEBeJwDAAAAAAE=\n' >"$reply_seeds/build"
printf 'ok\n1200;2.10.3\n1300;2.11.0\nab\n1400\n' >"$reply_seeds/list"
printf 'ok\n00ABCDEF\n0x10\n' >"$reply_seeds/recovery"
printf 'ok\neyJh.eyJz.c2ln\r\n' >"$reply_seeds/token"
run_fuzzer server_reply_fuzz 4096 "$reply_corpus" "$reply_seeds"

# Device seeds: a full discovery reply, and packets of each reply layout (two selector bytes,
# then the payload).
device_seeds="$dir/device-seeds"
device_corpus="$dir/device-corpus"
rm -rf "$device_seeds"
mkdir -p "$device_seeds" "$device_corpus"
printf '\001\004\210\023\232\204\365\100\000\000\000\000\005\000\000\000' >"$device_seeds/discovery"
printf '\012\005\012\005\003\001\002\003\004' >"$device_seeds/int"
printf '\012\005\012\005\203\035' >"$device_seeds/error"
printf '\012\040\012\040\000abcdef\201' >"$device_seeds/bytes"
printf '\012\005\012\005\100\003\000\000\000\001\000\000\000\002\000\000\004\322\000' >"$device_seeds/stream"
run_fuzzer device_reply_fuzz 64 "$device_corpus" "$device_seeds"

# ISP seeds (operation byte, size byte, then the replies, one per client write, split at 0xFF;
# 0xFE reads as "nothing yet"): a fingerprint, a part id, a boot code version, a read of 4 bytes,
# a write with its sum accepted, a refusal, the handshake of a chip fresh from reset (its replies
# not all there at once) and of chips already in command mode with echo on and off.
isp_seeds="$dir/isp-seeds"
isp_corpus="$dir/isp-corpus"
rm -rf "$isp_seeds"
mkdir -p "$isp_seeds" "$isp_corpus"
printf '\200\000N\r\n0\r\n1\r\n2\r\n3\r\n4\r\n' >"$isp_seeds/id-echo"
printf '\001\000\060\r\n637615927\r\n' >"$isp_seeds/part"
printf '\002\000\060\r\n4\r\n1\r\n' >"$isp_seeds/version"
printf '\003\000\060\r\n$``$"`P``\r\n6\r\n\377' >"$isp_seeds/read"
printf '\004\000\060\r\n\377\377OK\r\n' >"$isp_seeds/write"
printf '\006\000\061\060\r\n' >"$isp_seeds/refused"
printf '\107\200Synch\376ronized\r\n\377Synchronized\r\nOK\r\n\37714746\r\n\376OK\r\n' >"$isp_seeds/sync"
printf '\107\000?\377\r\n1\r\n\377A 1\r\n0\r\n' >"$isp_seeds/sync-in-command-mode"
printf '\007\000\377\061\r\n\3770\r\n' >"$isp_seeds/sync-echo-off"
run_fuzzer isp_reply_fuzz 4096 "$isp_corpus" "$isp_seeds"

# Boot ROM seeds: a loader transfer answered well (status check, then "complete"), over HID and
# over a serial line, and a register read.
sdp_seeds="$dir/sdp-seeds"
sdp_corpus="$dir/sdp-corpus"
rm -rf "$sdp_seeds"
mkdir -p "$sdp_seeds" "$sdp_corpus"
hid_reply() { printf '\106\003\126\170\170\126\004'"$1"; head -c 60 /dev/zero; }
{ printf '\000\002'; hid_reply '\000\000\000\000'; hid_reply '\210\210\210\210'; } >"$sdp_seeds/hid"
printf '\000\002\010\126\170\170\126\000\000\000\000\010\126\170\170\126\210\210\210\210' >"$sdp_seeds/serial"
printf '\000\000\010\126\170\170\126\104\063\042\021\010\126\170\170\126\210\167\146\125' >"$sdp_seeds/register"
run_fuzzer sdp_reply_fuzz 1024 "$sdp_corpus" "$sdp_seeds"

# Frame seeds: a client's packet, a stream request, and a setUEIBytes run of two packets from
# one client taken out in between.
frame_seeds="$dir/frame-seeds"
frame_corpus="$dir/frame-corpus"
rm -rf "$frame_seeds"
mkdir -p "$frame_seeds" "$frame_corpus"
printf '\001\004\004\002\027\011\200' >"$frame_seeds/packet"
printf '\002\011\004\007\135\201\040\004\012\005\000' >"$frame_seeds/stream"
{ printf '\003\036\004\034\003\237\040'; head -c 24 /dev/zero; printf '\200';
  printf '\003\036\004\034\003\237\040'; head -c 24 /dev/zero; printf '\001\200'; } >"$frame_seeds/run"
run_fuzzer server_frame_fuzz 4096 "$frame_corpus" "$frame_seeds"

# Settings seeds: a device's settings as the program writes them, one edited by hand (comments,
# spaces, a carriage return, a key twice, lines without "="), and history lines.
settings_seeds="$dir/settings-seeds"
settings_corpus="$dir/settings-corpus"
rm -rf "$settings_seeds"
mkdir -p "$settings_seeds" "$settings_corpus"
printf 'CREATED_TIME=Wed Feb 11 14:03:27 2026\nLAST_DOWNLOAD_DATE=Wed Feb 11 14:05:01 2026\nLAST_SEEN_MODEL=5 Shuttle\nLATEST_DOWNLOAD=1300.bird\nUPDATED_TIME=Wed Feb 11 14:05:01 2026\n' >"$settings_seeds/written"
printf '# notes\n  NAME =  some text  \r\nA=B=C\nA=\n#x=1\n #y=2\nno equals here\n=value\nLATEST_TRANSFER=/srv/fw.bird' >"$settings_seeds/edited"
printf 'Wed Feb 11 14:03:27 2026\tdownload\t1300.bird\tbench A\nWed Feb 11 14:09:00 2026\ttransfer\t/srv/a b.bird\tx\ty\nbroken line\n' >"$settings_seeds/history"
run_fuzzer settings_file_fuzz 4096 "$settings_corpus" "$settings_seeds"

while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
for entry in "${logs[@]}"; do
  echo "-- ${entry%%:*}"
  cat "${entry#*:}"
done
exit "$failed"

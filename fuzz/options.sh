# Shared by run-short and run-long: where a target's seeds are and the
# libFuzzer options it runs with. Sourced, not run.

fuzz_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Options of one target (its executable's name): the dictionary of command
# words and setting keys, and the longest input worth trying: a few request
# lines longer than the 1024-byte limit, a message of a few hundred lines; the
# user table checks logins against the whole table, so it stays short.
fuzz_options() {
  local max_len
  case "$1" in
    body_encoder_fuzzer) max_len=8192 ;;
    user_table_fuzzer) max_len=1024 ;;
    # just past the longest key file
    ticket_keys_fuzzer) max_len=4200 ;;
    *) max_len=4096 ;;
  esac
  echo "-dict=$fuzz_dir/pop3.dict -max_len=$max_len -timeout=10 -rss_limit_mb=1024"
}

fuzz_corpus() {
  echo "$fuzz_dir/corpus/$1"
}

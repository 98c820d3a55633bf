#!/usr/bin/env bash
# Runs the headless harness as a user would and checks its answers.
set -uo pipefail
invoke="$1"
standin="$2"
failures=0

expect() { # description, expected exit, expected stdout, command...
  local what="$1" want_rc="$2" want_out="$3"
  shift 3
  local out rc
  out="$("$@" 2>/dev/null)"
  rc=$?
  if [[ $rc != "$want_rc" || "$out" != "$want_out" ]]; then
    echo "FAIL $what: exit $rc, output: ${out:0:200}"
    failures=$((failures + 1))
  fi
}

expect "ping" 0 '"pong"' "$invoke" ping '{}'
expect "ping without arguments" 0 '"pong"' "$invoke" ping
expect "unknown name" 1 '"command Ping not found"' "$invoke" Ping '{}'
expect "mistyped argument" 1 \
  '"invalid args `pid` for command `stop_process`: invalid type: string \"1\", expected u32"' \
  "$invoke" stop_process '{"pid":"1"}'
expect "arguments from standard input" 0 'false' \
  bash -c "echo '{}' | '$invoke' desktop_e2e_runtime_active -"

listing="$("$invoke" --list)"
lines="$(wc -l <<<"$listing")"
[[ $lines == 269 ]] || { echo "FAIL --list printed $lines lines"; failures=$((failures + 1)); }
grep -qx $'ping\tsync\tbuilt' <<<"$listing" || { echo "FAIL --list has no built ping"; failures=$((failures + 1)); }
grep -qx $'send_message\tasync\tbuilt' <<<"$listing" ||
  { echo "FAIL --list has no built send_message"; failures=$((failures + 1)); }
grep -qx $'template_commit_update\tasync\tbuilt' <<<"$listing" ||
  { echo "FAIL --list has no built template_commit_update"; failures=$((failures + 1)); }

# The authoring candidate is read before any body runs.
prepare_local="template_package_broker_prepare_local_v2"
candidate() { printf '{"candidate":{"templateInstanceId":"t","templateMarkdown":"m"%s}}' "$1"; }
rejected() { printf '"invalid args `candidate` for command `%s`: %s"' "$prepare_local" "$1"; }
expect "candidate with an extra member" 1 \
  "$(rejected 'unknown field `extra`, expected one of `templateInstanceId`, `templateMarkdown`, `templateFilename`, `dependencies`, `attachments`')" \
  "$invoke" "$prepare_local" "$(candidate ',"dependencies":[],"extra":1')"
expect "candidate with a repeated member" 1 "$(rejected 'duplicate field `templateMarkdown`')" \
  "$invoke" "$prepare_local" "$(candidate ',"templateMarkdown":"n","dependencies":[]')"
expect "attachment without sourcePath" 1 "$(rejected 'missing field `sourcePath`')" \
  "$invoke" "$prepare_local" "$(candidate ',"dependencies":[],"attachments":[{"path":"a","expectedSha256":null}]')"
expect "attachment that is a string" 1 \
  "$(rejected 'invalid type: string \"a\", expected struct template_package_broker::TemplateCandidateAttachment')" \
  "$invoke" "$prepare_local" "$(candidate ',"dependencies":[],"attachments":["a"]')"
expect "dependencies null" 1 "$(rejected 'invalid type: null, expected a sequence')" \
  "$invoke" "$prepare_local" "$(candidate ',"dependencies":null')"
expect "candidate without attachments and file name" 1 "\"Current identity is not ready for MCP configuration editing.\"" \
  "$invoke" "$prepare_local" "$(candidate ',"dependencies":[]')"

# Log commands against a throw-away home.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
as_bytes() { # the text's bytes as the comma-separated numbers of a log answer
  local text="$1" out="" i
  for ((i = 0; i < ${#text}; i++)); do
    out+="${out:+,}$(printf '%d' "'${text:i:1}")"
  done
  printf '%s' "$out"
}
expect "append_log" 0 'null' \
  env HOME="$home" "$invoke" append_log '{"entry":{"source":"harness","event":"harness.check","data":{"password":"hunter2"}}}'
recent="$(HOME="$home" "$invoke" get_recent_runtime_logs '{"limit":1}')"
grep -q "$(as_bytes '"event":"harness.check"')" <<<"$recent" ||
  { echo "FAIL get_recent_runtime_logs does not show the appended entry: ${recent:0:200}"; failures=$((failures + 1)); }
grep -q "$(as_bytes '{"password":"[REDACTED]"}')" <<<"$recent" ||
  { echo "FAIL the appended entry's secret is not redacted"; failures=$((failures + 1)); }
grep -q '"lineCount":1}]$' <<<"$recent" ||
  { echo "FAIL get_recent_runtime_logs line count: ${recent: -80}"; failures=$((failures + 1)); }
expect "get_log_paths without a home" 1 '"failed to resolve log paths"' env -u HOME -u USERPROFILE "$invoke" get_log_paths
expect "set_runtime_log_config" 0 '{"logToFile":true,"logLevels":["error","debug"]}' \
  "$invoke" set_runtime_log_config '{"logToFile":false,"logLevels":["debug","ERROR"]}'

# The Gateway through the same states as the application: the stand-in is
# started, answers, and is stopped when the harness ends.
diagnostics="$(env HOME="$home" ORVEX_GATEWAY_STDIO_PATH="$standin" "$invoke" --wait-ready get_gateway_diagnostics 2>"$home/err")"
grep -q '^{"status":"ready","runtimeInstanceId":"' <<<"$diagnostics" ||
  { echo "FAIL --wait-ready diagnostics: ${diagnostics:0:200}"; failures=$((failures + 1)); }
pid="$(sed -n 's/^App exiting — killing Gateway runtime PID \([0-9]*\)$/\1/p' "$home/err")"
if [[ -z "$pid" ]] || ! grep -q "\"pid\":$pid," <<<"$diagnostics"; then
  echo "FAIL the harness did not stop the Gateway it started: $(head -c 300 "$home/err")"
  failures=$((failures + 1))
else
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null || { echo "FAIL Gateway $pid still runs"; failures=$((failures + 1)); }
fi
disabled="$(env HOME="$home" ORVEX_DISABLE_GATEWAY_RUNTIME=1 "$invoke" --wait-ready get_gateway_diagnostics 2>"$home/err")"
grep -q '^{"status":"disabled",' <<<"$disabled" && grep -qx 'invoke: the Gateway runtime is disabled' "$home/err" ||
  { echo "FAIL --wait-ready with the Gateway switched off: ${disabled:0:120} $(cat "$home/err")"; failures=$((failures + 1)); }
expect "--wait-ready without a command" 2 '' "$invoke" --wait-ready

# A relayed command once the stand-in is ready: its scripted sessions come back.
sessions="$(env HOME="$home" ORVEX_GATEWAY_STDIO_PATH="$standin" "$invoke" --wait-ready list_sessions '{"limit":5}' 2>"$home/err")"
grep -q '"standin-welcome"' <<<"$sessions" && grep -q '"standin-code-review"' <<<"$sessions" ||
  { echo "FAIL --wait-ready list_sessions: ${sessions:0:200} $(head -c 300 "$home/err")"; failures=$((failures + 1)); }
# A Gateway that writes garbage, a line of 70 MiB first: the diagnostics
# answer, and a relayed call still gets its reply across the garbage.
diagnostics="$(env HOME="$home" ORVEX_GATEWAY_STDIO_PATH="$standin" STANDIN_SCENARIO=garbage \
  "$invoke" --wait-ready get_gateway_diagnostics 2>"$home/err")"
rc=$?
[[ $rc == 0 ]] && grep -q '^{"status":"' <<<"$diagnostics" ||
  { echo "FAIL --wait-ready diagnostics with garbage: exit $rc, ${diagnostics:0:200}"; failures=$((failures + 1)); }
sessions="$(env HOME="$home" ORVEX_GATEWAY_STDIO_PATH="$standin" STANDIN_SCENARIO=garbage \
  "$invoke" --wait-ready list_sessions '{"limit":1}' 2>"$home/err")"
grep -q '"standin-welcome"' <<<"$sessions" ||
  { echo "FAIL --wait-ready list_sessions with garbage: ${sessions:0:200} $(head -c 300 "$home/err")"; failures=$((failures + 1)); }
# A Gateway that exits at once: the harness waits out the restarts, says why
# on stderr, and the relayed call is refused rather than left hanging.
failed="$(env HOME="$home" ORVEX_GATEWAY_STDIO_PATH="$standin" STANDIN_SCENARIO=exit-now \
  "$invoke" --wait-ready list_sessions '{}' 2>"$home/err")"
rc=$?
if [[ $rc != 1 ]] || ! grep -q '"message":"local Gateway command channel is not ready"' <<<"$failed" ||
  ! grep -qx 'invoke: Gateway runtime restart failed after 5 attempts' "$home/err"; then
  echo "FAIL --wait-ready with a failing Gateway: exit $rc, ${failed:0:200} $(head -c 300 "$home/err")"
  failures=$((failures + 1))
fi

# "append_logs" is answered before its batch is written; the entries are in
# the file once the harness has ended.
expect "append_logs" 0 '{"accepted":3}' env HOME="$home" "$invoke" append_logs \
  '{"entries":[{"source":"harness","event":"batch.one"},{"source":"harness","event":"batch.two"},{"source":"harness","event":"batch.three"}]}'
for event in batch.one batch.two batch.three; do
  grep -qs "\"event\":\"$event\"" "$home"/.orvex-enterprise/logs/*.log ||
    { echo "FAIL the batch entry $event is not in the log files"; failures=$((failures + 1)); }
done

# A chat turn through the harness: answered once accepted, and the stand-in
# recorded the frame as it came.
sent="$(env HOME="$home" ORVEX_GATEWAY_STDIO_PATH="$standin" STANDIN_RECORD="$home/record" "$invoke" --wait-ready \
  send_message '{"message":"hi","mode":" chat ","sessionTurnId":" t-1 ","attachments":[{"path":"/tmp/a.bin"},7]}' 2>/dev/null)"
recorded="$(grep -v '"commandId":"cmd_gateway_' "$home/record" | sed -E 's/cmd_desktop_send_[0-9]{13}_1/ID/g')"
want='{"commandId":"ID","id":"frame_ID","payload":{"id":"ID","name":"session.send","params":{"attachments":[{"kind":"file","localFile":{"path":"/tmp/a.bin"},"name":"attachment-1","source":"composer"}],"message":"hi","metadata":{"sessionTurnId":"t-1"},"mode":" chat ","turnId":"t-1"},"protocolVersion":"1"},"protocolVersion":"1","type":"command"}'
[[ $sent == null && $recorded == "$want" ]] ||
  { echo "FAIL send_message through --wait-ready: $sent, recorded: ${recorded:0:300}"; failures=$((failures + 1)); }
# Without a Gateway the failure records come as they are.
expect "send_message without a Gateway" 1 \
  '{"code":"runtime-gateway.send.channel_unavailable","message":"local Gateway command channel is not ready","retryable":true}' \
  "$invoke" send_message '{"message":"hi","mode":"chat","sessionTurnId":"t","attachments":[]}'
expect "load_session with a blank session id" 1 \
  '{"code":"runtime-gateway.session_query.invalid","message":"Gateway load_session requires a non-empty sessionId","retryable":false}' \
  "$invoke" load_session '{"sessionId":"   "}'

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "invoke harness: all checks passed"

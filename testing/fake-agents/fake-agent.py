#!/usr/bin/env python3
"""Stand-in for the Cursor agent and Antigravity command lines (and, for the bridge's own
failure tests, any backend): reads the prompt on stdin and prints the JSON event lines the
bridge reads. The backend comes from CLI_BRIDGE_BACKEND (the bridge sets it).

Markers in the prompt pick the behaviour:
  [crash]              print some text, then fail on stderr with exit code 3
  [slow]               print a text piece every 50 ms for a minute (for disconnects)
  [stubborn]           like [slow], but ignore SIGTERM
  [gone]               when resuming: report that the saved conversation is missing
  [tool NAME {json}]   call client tool NAME through the bridge's caller MCP server
  [think]              send a reasoning piece first
  [burst N]            print N one-word text pieces as fast as possible (throughput)
  [env NAME]           answer with the value of environment variable NAME (or "unset")
  [recall]             read back the first archived message listed in the prompt's outline
  [long-line N]        print one N MB JSON line on stdout, then answer
  [long-stderr N]      write one N MB line to stderr, then fail with exit code 3
FAKE_AGENT_PROBE_LOG names a file that `mcp list` appends a line to before it answers,
half a second later (to count probe runs).
A --model starting with "unknown" is refused as the real command lines refuse one;
otherwise it answers "Hello from fake <backend>: <first prompt line>".
"""
import json
import os
import re
import sys
import time
import urllib.request
import uuid

backend = os.environ.get("CLI_BRIDGE_BACKEND", "agy")
args = sys.argv[1:]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def arg_after(flag):
    if flag in args:
        i = args.index(flag)
        if i + 1 < len(args):
            return args[i + 1]
    return None


# ---- commands outside turns -------------------------------------------------------------
if args[:1] == ["--version"]:
    print("fake-agent 1.0 (%s)" % backend)
    sys.exit(0)
if args[:1] == ["models"]:
    print("fake-model\tFake Model")
    print("fake-model-high\tFake Model (high)")
    sys.exit(0)
if args[:2] == ["mcp", "list"]:
    if os.environ.get("FAKE_AGENT_PROBE_LOG"):
        with open(os.environ["FAKE_AGENT_PROBE_LOG"], "a") as f:
            f.write("mcp list\n")
        time.sleep(0.5)
    print("caller http enabled %s" % os.environ.get("FAKE_AGENT_MCP_BASE", ""))
    sys.exit(0)
if args[:2] == ["conversations", "clean"]:
    print("cleaned 0 conversations")
    sys.exit(0)
if args[:1] == ["--list-models"]:
    print("Available models")
    print("auto - Auto (current)")
    print("gpt-5 - GPT-5")
    sys.exit(0)
if args[:1] == ["status"]:
    print("Logged in as fake@example.com")
    sys.exit(0)

prompt = sys.stdin.read()
resume = arg_after("--resume") or arg_after("--conversation")
conversation = resume or str(uuid.uuid4())


def mcp_url():
    if backend == "cursor":
        ws = arg_after("--workspace") or "."
        with open(os.path.join(ws, ".cursor", "mcp.json")) as f:
            return json.load(f)["mcpServers"]["caller"]["url"], None
    if backend == "claude":
        with open(arg_after("--mcp-config")) as f:
            return json.load(f)["mcpServers"]["caller"]["url"], None
    m = re.search(r"\[turn_token\] ([0-9a-f]{48})", prompt)
    return os.environ.get("FAKE_AGENT_MCP_BASE", ""), (m.group(1) if m else None)


def call_tool(name, arguments):
    url, token = mcp_url()
    call_args = {"name": name, "arguments": arguments}
    if token:
        call_args["turn_token"] = token
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "run_client_tool", "arguments": call_args}}).encode()
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        answer = json.loads(r.read())
    return answer["result"]["content"][0]["text"], answer["result"]["isError"]


def say(pieces, final, think=None):
    """Prints the answer in the backend's vocabulary, piece by piece, then the result line."""
    usage = {"input_tokens": 12, "output_tokens": 5}
    if backend == "agy":
        if think:
            emit({"event": "step_update", "conversation_id": conversation,
                  "step_update": {"step_type": "planner", "thinking_delta": think}})
        for i, p in enumerate(pieces):
            emit({"event": "step_update", "conversation_id": conversation,
                  "step_update": {"step_type": "agent_response", "text_delta": p, "step_index": 0,
                                  "usage": {"input_tokens": 12, "output_tokens": i + 1}}})
        emit({"event": "result", "result": {"status": "SUCCESS", "response": final, "conversation_id": conversation,
                                            "usage": {"input_tokens": 12, "output_tokens": len(pieces)}}})
    elif backend == "cursor":
        emit({"type": "system", "subtype": "init", "session_id": conversation})
        if think:
            emit({"type": "thinking", "text": think, "session_id": conversation})
        acc = ""
        for p in pieces:
            acc += p
            emit({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": acc}]},
                  "session_id": conversation})
        emit({"type": "result", "subtype": "success", "result": final, "session_id": conversation, "usage": usage})
    elif backend == "codex":
        emit({"type": "thread.started", "thread_id": conversation})
        acc = ""
        for p in pieces:
            acc += p
            emit({"type": "item.updated", "item": {"id": "msg_1", "type": "agent_message", "text": acc}})
        emit({"type": "item.completed", "item": {"id": "msg_1", "type": "agent_message", "text": final}})
        emit({"type": "turn.completed", "usage": usage})
    else:  # claude
        emit({"type": "system", "subtype": "init", "session_id": conversation})
        emit({"type": "stream_event", "session_id": conversation,
              "event": {"type": "message_start", "message": {"id": "msg_1", "usage": usage}}})
        for p in pieces:
            emit({"type": "stream_event", "session_id": conversation,
                  "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": p}}})
        emit({"type": "result", "subtype": "success", "result": final, "session_id": conversation,
              "usage": usage, "is_error": False})


def fail(message):
    if backend == "agy":
        emit({"event": "error", "error": message, "conversation_id": conversation})
    elif backend == "cursor":
        emit({"type": "result", "subtype": "error", "is_error": True, "error": message})
    elif backend == "codex":
        emit({"type": "turn.failed", "error": {"message": message}})
    else:
        emit({"type": "result", "subtype": "error_during_execution", "is_error": True, "result": message})


model = arg_after("--model") or arg_after("-m")
if model and model.startswith("unknown"):
    fail("Unknown model: %s" % model)
    sys.exit(1)

first_line = next((l for l in prompt.splitlines() if l.strip() and not l.startswith("[")), prompt.strip())

if "[gone]" in prompt and resume:
    messages = {"claude": "No conversation found with session ID: %s" % resume,
                "codex": "no rollout found for thread id %s" % resume,
                "agy": 'conversation "%s" not found' % resume}
    fail(messages.get(backend, "conversation not found"))
    sys.exit(1)

if "[crash]" in prompt:
    say_pieces = ["partial "]
    if backend == "agy":
        emit({"event": "step_update", "conversation_id": conversation,
              "step_update": {"step_type": "agent_response", "text_delta": "partial "}})
    sys.stderr.write("fake agent crashed mid-turn\n")
    sys.stderr.flush()
    os._exit(3)

big = re.search(r"\[long-(line|stderr) (\d+)\]", prompt)
if big:
    chunk = "x" * (1 << 20)
    stream = sys.stdout if big.group(1) == "line" else sys.stderr
    stream.write('{"event":"step_update","pad":"')
    for _ in range(int(big.group(2))):
        stream.write(chunk)
    stream.write('"}\n')
    stream.flush()
    if big.group(1) == "stderr":
        os._exit(3)
    say(["after the long line"], "after the long line")
    sys.exit(0)

if "[stubborn]" in prompt:
    import signal
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

if "[slow]" in prompt or "[stubborn]" in prompt:
    for i in range(1200):
        if backend == "agy":
            emit({"event": "step_update", "conversation_id": conversation,
                  "step_update": {"step_type": "agent_response", "text_delta": "tick%d " % i}})
        else:
            emit({"type": "assistant", "message": {"content": "tick " * (i + 1)}, "session_id": conversation})
        time.sleep(0.05)
    sys.exit(0)

b = re.search(r"\[burst (\d+)\]", prompt)
if b:
    n = int(b.group(1))
    out = []
    for i in range(n):
        out.append(json.dumps({"event": "step_update", "conversation_id": conversation,
                               "step_update": {"step_type": "agent_response", "text_delta": "w "}}))
    sys.stdout.write("\n".join(out) + "\n")
    say([], "w " * n)
    sys.exit(0)

ev = re.search(r"\[env (\w+)\]", prompt)
if ev:
    final = "env %s=%s" % (ev.group(1), os.environ.get(ev.group(1), "unset"))
    say([final], final)
    sys.exit(0)

if "[recall]" in prompt:
    r = re.search(r"recall_bridge_archive archive_id=([0-9a-f]{24}) offset=(\d+) limit=(\d+)", prompt)
    url, token = mcp_url()
    call_args = {"archive_id": r.group(1), "offset": int(r.group(2)), "limit": int(r.group(3))}
    if token:
        call_args["turn_token"] = token
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "recall_bridge_archive", "arguments": call_args}}).encode()
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as resp:
        answer = json.loads(resp.read())
    result = json.loads(answer["result"]["content"][0]["text"])
    final = "recalled %d bytes: %s" % (len(result["text"]), result["text"][:12])
    say([final], final)
    sys.exit(0)

m = re.search(r"\[tool (\S+) (\{.*?\})\]", prompt)
if m:
    text, is_error = call_tool(m.group(1), json.loads(m.group(2)))
    final = ("tool error: " if is_error else "tool said: ") + text
    say([final], final)
    sys.exit(0)

final = "Hello from fake %s: %s" % (backend, first_line)
words = re.findall(r"\S+\s*", final)
say(words, final, think="thinking about it" if "[think]" in prompt else None)

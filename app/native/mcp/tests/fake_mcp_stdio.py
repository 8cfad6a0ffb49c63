#!/usr/bin/env python3
"""A scripted stdio MCP server for the client's tests.

Usage: fake_mcp_stdio.py MODE [TOOLS_JSON]
  MODE: normal (answers initialize, tools/list with TOOLS_JSON, tools/call by echoing the
        call), chatty (log lines and notifications before each reply), string-id (answers
        with the id as a string), exit (exits without a reply), hang (reads, then sleeps),
        garbage (invalid UTF-8 and junk lines, then the reply).
Every start appends one line to $FAKE_MCP_COUNT when set; $FAKE_MCP_ENV_OUT gets the
value of $FAKE_MCP_SHOW when set.
"""
import json
import os
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
tools = json.loads(sys.argv[2]) if len(sys.argv) > 2 else [{"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}}]

if os.environ.get("FAKE_MCP_COUNT"):
    with open(os.environ["FAKE_MCP_COUNT"], "a") as f:
        f.write("start\n")
if os.environ.get("FAKE_MCP_ENV_OUT"):
    with open(os.environ["FAKE_MCP_ENV_OUT"], "w") as f:
        f.write(os.environ.get("FAKE_MCP_SHOW", "") + "\n" + os.environ.get("PATH", ""))

out = sys.stdout.buffer


def write(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


if mode == "exit":
    sys.exit(0)
for raw in sys.stdin.buffer:
    msg = json.loads(raw)
    if mode == "hang":
        continue
    if "id" not in msg:
        continue
    rid = msg["id"]
    if mode == "chatty":
        out.write(b"server starting up\n")
        write({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        write({"jsonrpc": "2.0", "id": 99, "method": "roots/list"})
    if mode == "garbage":
        out.write(b"\xff\xfe not text {\"id\":" + str(rid).encode() + b"\n{broken json\n")
    if msg["method"] == "initialize":
        result = {"protocolVersion": "2025-03-26", "capabilities": {}, "serverInfo": {"name": "fake"}}
    elif msg["method"] == "tools/list":
        result = {"tools": tools}
    elif msg["method"] == "tools/call":
        p = msg["params"]
        result = {"content": [{"type": "text", "text": p["name"] + " " + json.dumps(p["arguments"], sort_keys=True)}]}
    else:
        result = {}
    write({"jsonrpc": "2.0", "id": str(rid) if mode == "string-id" else rid, "result": result})
if mode == "hang":
    time.sleep(60)

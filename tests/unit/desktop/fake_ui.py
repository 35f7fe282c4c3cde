#!/usr/bin/env python3
"""A stand-in for print-agent-ui: speaks the agent's frames on fd 3.

Says it is ready, then answers every message with {"echo": message}; {"show": ...} makes it
report one visible window, {"hide": ...} none; {"env": NAME} is answered with
{"env": {NAME: its value or null}}. It ends when the channel closes, except in the
modes FAKE_UI_MODE names: "unready" ends with status 1 before saying anything, "stubborn"
ignores the channel's end and waits to be killed.
"""
import json
import os
import socket
import struct
import sys
import time

mode = os.environ.get("FAKE_UI_MODE", "")
if mode == "unready":
    sys.exit(1)
channel = socket.socket(fileno=3)


def send(message):
    payload = json.dumps(message).encode()
    channel.sendall(struct.pack(">I", len(payload)) + payload)


send({"ready": True})
buffer = b""
while True:
    data = channel.recv(65536)
    if not data:
        break
    buffer += data
    while len(buffer) >= 4:
        (size,) = struct.unpack(">I", buffer[:4])
        if len(buffer) < 4 + size:
            break
        message = json.loads(buffer[4:4 + size])
        buffer = buffer[4 + size:]
        send({"echo": message})
        if "show" in message:
            send({"visible": 1})
        if "hide" in message:
            send({"visible": 0})
        if "env" in message:
            send({"env": {message["env"]: os.environ.get(message["env"])}})
if mode == "stubborn":
    while True:
        time.sleep(60)

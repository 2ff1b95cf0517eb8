#!/usr/bin/env python3
"""A broker that speaks MQTT 3.1.1 only, as older ones do: an MQTT 5 CONNECT is answered
with 3.1.1's "unacceptable protocol version" (CONNACK return code 1) and closed; a 3.1.1
client is taken, its QoS 1 messages acknowledged and their topics printed, one a line.

Usage: mqtt311_broker.py PORTFILE  (listens on a free loopback port, writes it to PORTFILE)
Ends after 60 s, or when its standard input closes.
"""
import socket
import sys
import threading


def read_packet(conn):
    head = conn.recv(1)
    if not head:
        return None, b""
    length, shift = 0, 0
    while True:
        b = conn.recv(1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    body = b""
    while len(body) < length:
        more = conn.recv(length - len(body))
        if not more:
            return None, b""
        body += more
    return head[0], body


def serve(conn):
    with conn:
        kind, body = read_packet(conn)
        if kind is None or kind >> 4 != 1:
            return
        name_len = int.from_bytes(body[0:2], "big")
        level = body[2 + name_len]
        if level != 4:
            conn.sendall(bytes([0x20, 0x02, 0x00, 0x01]))
            print(f"refused protocol level {level}", flush=True)
            return
        conn.sendall(bytes([0x20, 0x02, 0x00, 0x00]))
        print("connected 3.1.1", flush=True)
        while True:
            kind, body = read_packet(conn)
            if kind is None:
                return
            if kind >> 4 == 3:  # PUBLISH
                topic_len = int.from_bytes(body[0:2], "big")
                print("publish " + body[2:2 + topic_len].decode(), flush=True)
                if (kind >> 1) & 3 == 1:
                    conn.sendall(bytes([0x40, 0x02]) + body[2 + topic_len:4 + topic_len])
            elif kind >> 4 == 8:  # SUBSCRIBE
                print("subscribe", flush=True)
                conn.sendall(bytes([0x90, 0x03]) + body[0:2] + bytes([0x01]))
            elif kind >> 4 == 12:  # PINGREQ
                conn.sendall(bytes([0xD0, 0x00]))
            elif kind >> 4 == 14:  # DISCONNECT
                return


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    with open(sys.argv[1], "w") as f:
        f.write(str(server.getsockname()[1]))
    server.settimeout(60)
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()

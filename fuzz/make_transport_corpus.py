#!/usr/bin/env python3
"""Writes the seed corpus of transport_fuzz: what a server sends to the client.

Each seed's first byte is the size of the chunks the harness delivers the rest
in (0: all at once), plus 0x80 when the server closes its end abruptly at the
end instead of ending its sending side; the rest is the server's side of a
connection: banner
lines, the identification line and unencrypted binary packets (RFC 4253
section 6, no MAC), as a server sends them before the keys are in force.
Run it from anywhere; it rewrites fuzz/corpus/transport_fuzz/ beside it.
"""

import random
import struct
from pathlib import Path

OUT = Path(__file__).resolve().parent / "corpus" / "transport_fuzz"

MSG_DISCONNECT = 1
MSG_IGNORE = 2
MSG_UNIMPLEMENTED = 3
MSG_DEBUG = 4
MSG_KEXINIT = 20
MSG_NEWKEYS = 21
MSG_KEX_REPLY = 31  # SSH_MSG_KEX_ECDH_REPLY and SSH_MSG_KEXDH_REPLY

IDENTIFICATION = b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n"

# Public values from RFC 8032 (Ed25519 test 1) and RFC 7748 (X25519 section 6.1):
# real points, so the parsers take them; the signature cannot match.
ED25519_PUBLIC = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
ED25519_SIGNATURE = bytes.fromhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")
X25519_PUBLIC = bytes.fromhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")


def u32(value):
    return struct.pack(">I", value)


def string(value):
    if isinstance(value, str):
        value = value.encode()
    return u32(len(value)) + value


def mpint(value):
    if value == 0:
        return string(b"")
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
    if raw[0] & 0x80:
        raw = b"\0" + raw
    return string(raw)


def name_list(names):
    return string(",".join(names))


def packet(payload):
    """An unencrypted binary packet: block size 8, at least 4 bytes of padding."""
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    return u32(1 + len(payload) + padding) + bytes([padding]) + payload + bytes(padding)


def kexinit(kex=("curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group14-sha256"),
            host_key=("ssh-ed25519", "rsa-sha2-256"),
            cipher=("aes128-ctr", "aes256-ctr"),
            mac=("hmac-sha2-256", "hmac-sha1"),
            first_kex_packet_follows=False):
    payload = bytes([MSG_KEXINIT]) + bytes(range(16))  # cookie
    payload += name_list(kex) + name_list(host_key)
    payload += name_list(cipher) * 2 + name_list(mac) * 2
    payload += name_list(["none"]) * 2 + name_list([]) * 2
    payload += bytes([1 if first_kex_packet_follows else 0]) + u32(0)
    return packet(payload)


def ed25519_host_key():
    return string("ssh-ed25519") + string(ED25519_PUBLIC)


def ed25519_signature():
    return string("ssh-ed25519") + string(ED25519_SIGNATURE)


def rsa_host_key():
    # A 2048-bit odd modulus made up for the seed: the parser does not factor it.
    modulus = (1 << 2047) | int.from_bytes(bytes(range(1, 256)), "big") | 1
    return string("ssh-rsa") + mpint(65537) + mpint(modulus)


def rsa_signature():
    return string("rsa-sha2-256") + string(bytes(range(256)))


def kex_reply(host_key, server_public, signature):
    return packet(bytes([MSG_KEX_REPLY]) + string(host_key) + server_public + string(signature))


def disconnect(reason, description):
    return packet(bytes([MSG_DISCONNECT]) + u32(reason) + string(description) + string("en"))


def ignore(data):
    return packet(bytes([MSG_IGNORE]) + string(data))


def debug(text):
    return packet(bytes([MSG_DEBUG, 1]) + string(text) + string(""))


def unimplemented(sequence):
    return packet(bytes([MSG_UNIMPLEMENTED]) + u32(sequence))


def newkeys():
    return packet(bytes([MSG_NEWKEYS]))


MSG_GLOBAL_REQUEST = 80
MSG_CHANNEL_OPEN = 90
MSG_CHANNEL_REQUEST = 98


def flood(message, count):
    """The same packet many times over: each calls for an answer from the client."""
    return message * count


def seeds():
    banner = b"Welcome to the build host.\r\nAuthorised use only.\r\n"
    ecdh_reply = kex_reply(ed25519_host_key(), string(X25519_PUBLIC), ed25519_signature())
    # f: an element of group 14 between 1 and p - 1 (2^2040 + 5 is one).
    dh_reply = kex_reply(rsa_host_key(), mpint((1 << 2040) + 5), rsa_signature())
    junk = random.Random(4253)
    yield "ed25519_curve25519", 0, banner + IDENTIFICATION + kexinit() + ecdh_reply + newkeys()
    yield "ed25519_curve25519_chunked", 7, banner + IDENTIFICATION + kexinit() + ecdh_reply + newkeys()
    yield "rsa_group14", 0, IDENTIFICATION + kexinit(kex=["diffie-hellman-group14-sha256"],
                                                     host_key=["rsa-sha2-256"]) + dh_reply
    yield "rsa_group14_sha1", 64, (b"SSH-2.0-dropbear_2022.83\r\n" +
                                   kexinit(kex=["diffie-hellman-group14-sha1"], host_key=["ssh-rsa"],
                                           cipher=["aes256-cbc"], mac=["hmac-sha1"]) + dh_reply)
    yield "first_kex_packet_follows", 0, (IDENTIFICATION + kexinit(first_kex_packet_follows=True) +
                                          ecdh_reply)
    yield "ed25519_curve25519_abrupt", 0x80 | 16, IDENTIFICATION + kexinit() + ecdh_reply
    yield "identification_abrupt", 0x80, banner + IDENTIFICATION
    yield "disconnect", 0, IDENTIFICATION + disconnect(11, "Too many connections")
    yield "disconnect_after_kexinit", 3, IDENTIFICATION + kexinit() + disconnect(2, "Protocol error")
    yield "ignore_debug_unimplemented", 1, (IDENTIFICATION + ignore(b"padding") + debug("Hello from the server") +
                                            unimplemented(7) + packet(bytes([200, 1, 2, 3])) + kexinit() +
                                            ignore(b"") + ecdh_reply)
    yield "no_common_kex", 0, IDENTIFICATION + kexinit(kex=["ecdh-sha2-nistp256"])
    yield "no_common_cipher", 0, IDENTIFICATION + kexinit(cipher=["chacha20-poly1305@openssh.com"])
    yield "reply_before_kexinit", 0, IDENTIFICATION + ecdh_reply
    yield "newkeys_early", 0, IDENTIFICATION + kexinit() + newkeys()
    yield "identification_lf_only", 0, b"SSH-2.0-Server\n" + kexinit()
    yield "identification_ssh1", 0, b"SSH-1.5-OldServer\r\n"
    yield "packet_length_huge", 0, IDENTIFICATION + u32(0x7FFFFFF0) + bytes(64)
    # Floods of messages that each call for an answer, in clear text before KEXINIT.
    yield "flood_unknown_before_kexinit", 0, IDENTIFICATION + flood(packet(bytes([200, 1, 2, 3])), 4096)
    yield "flood_global_requests", 0, (IDENTIFICATION + flood(
        packet(bytes([MSG_GLOBAL_REQUEST]) + string("tcpip-forward") + bytes([1])), 2048) + kexinit())
    yield "flood_channel_opens", 0, IDENTIFICATION + flood(
        packet(bytes([MSG_CHANNEL_OPEN]) + string("session") + u32(7) + u32(0x200000) + u32(32768)), 2048)
    yield "flood_channel_requests", 0, IDENTIFICATION + flood(
        packet(bytes([MSG_CHANNEL_REQUEST]) + u32(0) + string("x11-req") + bytes([1])), 2048)
    yield "flood_unknown_then_kexinit_chunked", 9, (IDENTIFICATION + flood(packet(bytes([201])), 1024) +
                                                    kexinit() + ecdh_reply)
    yield "no_common_kex_many_names", 0, IDENTIFICATION + kexinit(kex=["k%d" % i for i in range(10000)])
    yield "second_kexinit", 0, IDENTIFICATION + kexinit() + kexinit()
    yield "junk", 0, bytes(junk.randrange(256) for _ in range(512))
    yield "junk_after_identification", 5, IDENTIFICATION + bytes(junk.randrange(256) for _ in range(512))


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, chunk, data in seeds():
        (OUT / name).write_bytes(bytes([chunk]) + data)


if __name__ == "__main__":
    main()

"""Signed update metadata as the distribution server makes it, written apart from the library
under test: Ed25519 trust keys, envelopes over a domain label and a payload, trust transition
chains, catalogues and release records.

Usage: /usr/bin/python3 update_metadata.py < REQUEST. The request is one JSON object (or an array
of them, answered by an array); the answer is one JSON object on standard output.
  {"op": "key", "type": "ed25519"|"rsa"}
      -> {"privatePem", "publicPem"}
  {"op": "sign", "label", "signer": {"id", "privatePem"}, "payload": text}
      -> {"envelope": object}
  {"op": "transitions", "steps": [{"trust", "signer", "label"?}]}
      -> {"response": text}: each step's trust, compact, signed by its signer
  {"op": "release", "target", "architecture", "set"?, "compatibility"?, "publisherPolicy"?,
   "remove"?}
      -> {"release"}: a valid collector release, members replaced by "set" and removed by "remove"
  {"op": "catalog", "signer", "sequence", "issuedAt", "expiresAt", "releases"?, "withdrawn"?,
   "label"?, "payloadSize"?}
      -> {"envelope": text, "payload": text}; "payloadSize" pads the payload with trailing
         blanks to exactly that many bytes
  {"op": "publisher-sign", "privatePem", "path"}
      -> {"pin"}: appends the publisher signature block to the file
  {"op": "publisher-check", "path"}
      -> {"pin"} of the key whose valid block ends the file, or {"pin": null}
Labels: "catalog", "transition", "catalog-without-nul", "payload-only".
"""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, rsa

LABELS = {
    "catalog": b"harborlamp-update-catalog\0",
    "transition": b"harborlamp-update-trust\0",
    "catalog-without-nul": b"harborlamp-update-catalog",
    "payload-only": b"",
}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def make_key(request):
    if request.get("type", "ed25519") == "rsa":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    else:
        key = ed25519.Ed25519PrivateKey.generate()
    private_pem = key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
    public_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
    return {"privatePem": private_pem.decode(), "publicPem": public_pem.decode()}


def envelope(label, signer, payload):
    key = serialization.load_pem_private_key(signer["privatePem"].encode(), password=None)
    signature = key.sign(LABELS[label] + payload)
    return {
        "keyId": signer["id"],
        "payloadBase64": base64.b64encode(payload).decode(),
        "signatureBase64": base64.b64encode(signature).decode(),
    }


def sign(request):
    return {"envelope": envelope(request["label"], request["signer"],
                                 request["payload"].encode())}


def transitions(request):
    chain = [envelope(step.get("label", "transition"), step["signer"],
                      compact(step["trust"]).encode())
             for step in request["steps"]]
    return {"response": compact({"transitions": chain})}


def release(request):
    rid = request.get("set", {}).get("id", "r-1")
    record = {
        "id": rid,
        "product": "collector",
        "target": request["target"],
        "channel": "stable",
        "version": "1.2.0",
        "sequence": 2,
        "sourceCommit": hashlib.sha1(rid.encode()).hexdigest(),
        "sha256": hashlib.sha256(rid.encode()).hexdigest(),
        "size": 1048576,
        "artifactId": "a-" + rid,
        "notes": "",
        "minAgentVersion": "0.1.0",
        "compatibility": {
            "minOsVersion": "1.0.0",
            "runtimeMajor": 6,
            "architecture": request["architecture"],
            "storageReadMin": 0,
            "storageReadMax": 2,
            "storageWriteVersion": 2,
        },
        "publisherPolicy": {
            "mode": "qualified",
            "identity": "sha256:" + hashlib.sha256(b"publisher").hexdigest(),
        },
    }
    record["compatibility"].update(request.get("compatibility", {}))
    record["publisherPolicy"].update(request.get("publisherPolicy", {}))
    record.update(request.get("set", {}))
    for key in request.get("remove", []):
        record.pop(key, None)
    return {"release": record}


def catalog(request):
    payload = compact({
        "sequence": request["sequence"],
        "issuedAt": request["issuedAt"],
        "expiresAt": request["expiresAt"],
        "releases": request.get("releases", []),
        "withdrawn": request.get("withdrawn", []),
    }).encode()
    size = request.get("payloadSize")
    if size is not None:
        if size < len(payload):
            raise ValueError("payload of %d bytes does not fit in %d" % (len(payload), size))
        payload += b" " * (size - len(payload))
    signed = envelope(request.get("label", "catalog"), request["signer"], payload)
    return {"envelope": compact(signed), "payload": payload.decode()}


PUBLISHER_MAGIC = b"ORVSIG1\0"
PUBLISHER_DOMAIN = b"orv-publisher-v1\0"


def publisher_message(content):
    return PUBLISHER_DOMAIN + hashlib.sha256(content).digest() + struct.pack(">Q", len(content))


def publisher_pin(public_key):
    der = public_key.public_bytes(serialization.Encoding.DER,
                                  serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256:" + hashlib.sha256(der).hexdigest()


def publisher_sign(request):
    key = serialization.load_pem_private_key(request["privatePem"].encode(), password=None)
    with open(request["path"], "rb") as source:
        content = source.read()
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    block = (PUBLISHER_MAGIC + raw + key.sign(publisher_message(content)) +
             struct.pack(">Q", len(content)) + PUBLISHER_MAGIC)
    with open(request["path"], "ab") as target:
        target.write(block)
    return {"pin": publisher_pin(key.public_key())}


def publisher_check(request):
    with open(request["path"], "rb") as source:
        data = source.read()
    if len(data) < 120 or data[-8:] != PUBLISHER_MAGIC or data[-120:-112] != PUBLISHER_MAGIC:
        return {"pin": None}
    content, block = data[:-120], data[-120:]
    if struct.unpack(">Q", block[104:112])[0] != len(content):
        return {"pin": None}
    key = ed25519.Ed25519PublicKey.from_public_bytes(block[8:40])
    try:
        key.verify(block[40:104], publisher_message(content))
    except Exception:
        return {"pin": None}
    return {"pin": publisher_pin(key)}


OPS = {"key": make_key, "sign": sign, "transitions": transitions,
       "release": release, "catalog": catalog, "publisher-sign": publisher_sign,
       "publisher-check": publisher_check}


def main():
    request = json.load(sys.stdin)
    if isinstance(request, list):
        answer = [OPS[r["op"]](r) for r in request]
    else:
        answer = OPS[request["op"]](request)
    sys.stdout.write(compact(answer))


if __name__ == "__main__":
    main()

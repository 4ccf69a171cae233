"""Prints what a mail reader sees of a message file, as JSON: headers, parts and their content."""
import email
import email.policy
import json
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)


def describe(part):
    entry = {"type": part.get_content_type()}
    if part.is_multipart():
        entry["parts"] = [describe(p) for p in part.iter_parts()]
    else:
        content = part.get_content()
        entry["content"] = content if isinstance(content, str) else len(content)
        if part.get_content_type() == "image/png" and content[:8] == b"\x89PNG\r\n\x1a\n":
            # The width and height of the PNG's header chunk.
            entry["width"] = int.from_bytes(content[16:20], "big")
            entry["height"] = int.from_bytes(content[20:24], "big")
        if part["Content-ID"]:
            entry["contentId"] = part["Content-ID"]
    return entry


print(json.dumps({
    "from": str(message["From"]),
    "to": str(message["To"]),
    "subject": str(message["Subject"]),
    "messageId": str(message["Message-ID"]),
    "date": str(message["Date"]),
    "defects": len(message.defects),
    "body": describe(message),
}))

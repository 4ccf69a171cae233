"""An SNMP v1/v2c agent whose answers break the rules in the ways a client must survive.

Usage: crafted-snmp.py PORT_FILE; the bound 127.0.0.1 UDP port is written to PORT_FILE.
The community picks the behaviour:
  extra   - a GET is answered with one varbind more than was asked for;
  fewer   - a GET is answered with its last varbind left out;
  repeat  - sysDescr answers; every GETNEXT or GETBULK is answered with the OID it asked for,
            so a walk never moves on.
Other communities get no answer.
"""
import sys

from udp_peer import bound_udp_socket

from pyasn1.codec.ber import decoder, encoder
from pysnmp.proto import api

DESCRIPTION = "Crafted test printer"


def answer(message):
    version = int(api.decodeMessageVersion(message))
    proto = api.protoModules[version]
    request, _ = decoder.decode(message, asn1Spec=proto.Message())
    community = str(proto.apiMessage.getCommunity(request))
    pdu = proto.apiMessage.getPDU(request)
    response = proto.apiMessage.getResponse(request)
    reply = proto.apiMessage.getPDU(response)
    asked = [name for name, _ in proto.apiPDU.getVarBinds(pdu)]
    text = proto.OctetString(DESCRIPTION)
    if community == "extra" and pdu.isSameTypeWith(proto.GetRequestPDU()):
        binds = [(name, text) for name in asked] + [(asked[-1] + (1,), text)]
    elif community == "fewer" and pdu.isSameTypeWith(proto.GetRequestPDU()):
        binds = [(name, text) for name in asked[:-1]]
    elif community == "repeat":
        binds = [(name, proto.Integer(1)) for name in asked]
        if pdu.isSameTypeWith(proto.GetRequestPDU()):
            binds = [(name, text) for name in asked]
    else:
        return None
    proto.apiPDU.setVarBinds(reply, binds)
    return encoder.encode(response)


def main():
    port_file = sys.argv[1]
    sock = bound_udp_socket(port_file)
    while True:
        message, peer = sock.recvfrom(65535)
        try:
            reply = answer(message)
        except Exception:  # a message this agent cannot read goes unanswered
            reply = None
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes bundled_profiles.json, the printer-support catalogue shipped inside the collector.

Run by hand after changing a series below, then commit the output beside this script:
    /usr/bin/python3 monitoring/catalog/generate_bundled_catalog.py
An argument names another output file (the tests compare it with the committed one).
"""

import json
import pathlib
import sys

REVISION = 4
MIN_COLLECTOR_VERSION = "0.1.0"
CONNECTION = {"port": 161, "version": "2c"}

RICOH_IM = ["C5500", "C300", "C2000", "C2500", "C3000", "C3500", "C4500", "C6000", "C2010",
            "C2510", "C3010", "C3510", "C4510", "C5510", "C6010", "C431", "C431F"]
RICOH_IM_WEB = {"C5500", "C300"}
RICOH_MP = ["C6004ex", "C2004", "C2504", "C3004", "C3504", "C4504", "C5504", "C6004"]
RICOH_MP_WEB = {"C6004ex"}
CANON_ADV = ["C3320", "C3325", "C3330", "C5535", "C5540", "C5550", "C5560"]
CANON_ADV_DX = ["C5840", "C5850", "C5860", "C5870", "C3926", "C3930", "C3935"]
CANON_IMAGEFORCE = ["520", "520Z", "610", "610Z", "6155", "6160", "6170", "710", "710Z", "8105",
                    "8105P", "8186", "8186P", "8195", "8195P", "C3150", "C331", "C331Z", "C431",
                    "C431Z", "C5140", "C5150", "C5160", "C5170", "C521", "C521Z", "C611", "C611Z",
                    "C7165", "1440", "1440F", "1440P", "1440Pr", "C1333", "C1333F", "C1333P"]
XEROX_VERSALINK = [
    ("B400", "1.1"), ("B405", "1.2"), ("C7000", "2.1"), ("C7020", "2.2"), ("C7025", "2.3"),
    ("C7030", "2.4"), ("C7120", "2.5"), ("C7125", "2.6"), ("C7130", "2.7"), ("B7025", "3.1"),
    ("B7030", "3.2"), ("B7035", "3.3"), ("B7125", "3.4"), ("B7130", "3.5"), ("B7135", "3.6"),
    ("C400", "4.1"), ("C405", "4.2"), ("C500", "5.1"), ("C505", "5.2"), ("C600", "6.1"),
    ("C605", "6.2"), ("B600", "7.1"), ("B605", "7.2"), ("B610", "7.3"), ("B615", "7.4"),
    ("B620", "7.5"), ("B625", "7.6"), ("C8000", "8.1"), ("C9000", "9.1")]
XEROX_ALTALINK = [
    ("B8045", "1.1"), ("B8055", "1.2"), ("B8065", "1.3"), ("B8075", "1.4"), ("B8090", "1.5"),
    ("B8145", "1.6"), ("B8155", "1.7"), ("B8170", "1.8"), ("B8245", "1.9"), ("B8255", "1.17"),
    ("B8270", "1.18"), ("C8030", "2.1"), ("C8035", "2.2"), ("C8045", "2.3"), ("C8055", "2.4"),
    ("C8070", "2.5"), ("C8130", "2.6"), ("C8135", "2.7"), ("C8145", "2.8"), ("C8155", "2.9"),
    ("C8170", "2.17"), ("C8230", "2.20"), ("C8235", "2.21"), ("C8245", "2.22"), ("C8255", "2.23"),
    ("C8270", "2.24")]

# Suffix sets appended (without a blank) to an HP label to form its model variants.
HP_SUFFIXES = {
    "pro": ["dn", "dw", "n"],
    "pro-mfp": ["fdn", "fdw"],
    "enterprise": ["dn", "x"],
    "enterprise-mfp": ["dn", "f", "z", "zs"],
    "flow": [],
}
# HP labels in catalogue order, with their suffix set and any further full model names.
HP_SERIES = [
    ("LaserJet Pro M402", "pro", []),
    ("LaserJet Pro M404", "pro", []),
    ("LaserJet Pro M405", "pro", []),
    ("LaserJet Pro MFP M426", "pro-mfp", []),
    ("LaserJet Pro MFP M428", "pro-mfp", []),
    ("LaserJet Pro MFP M429", "pro-mfp", []),
    ("Color LaserJet Pro M252", "pro", []),
    ("Color LaserJet Pro M254", "pro", []),
    ("Color LaserJet Pro M255", "pro", []),
    ("Color LaserJet Pro M452", "pro", []),
    ("Color LaserJet Pro M454", "pro", []),
    ("Color LaserJet Pro MFP M277", "pro-mfp", []),
    ("Color LaserJet Pro MFP M280", "pro-mfp", []),
    ("Color LaserJet Pro MFP M282", "pro-mfp", []),
    ("Color LaserJet Pro MFP M479", "pro-mfp", []),
    ("LaserJet Enterprise M406", "enterprise", []),
    ("LaserJet Enterprise M507", "enterprise", []),
    ("LaserJet Enterprise M612", "enterprise", []),
    ("LaserJet Enterprise MFP M430", "enterprise-mfp", []),
    ("Color LaserJet Enterprise M455", "enterprise", []),
    ("Color LaserJet Enterprise M554", "enterprise", []),
    ("Color LaserJet Enterprise M751", "enterprise", []),
    ("Color LaserJet Enterprise M856", "enterprise", []),
    ("Color LaserJet Enterprise 5700", "enterprise", []),
    ("Color LaserJet Enterprise 6700", "enterprise", []),
    ("Color LaserJet Enterprise MFP M480", "enterprise-mfp", []),
    ("Color LaserJet Enterprise MFP M776", "enterprise-mfp", []),
    ("Color LaserJet Enterprise MFP 5800", "enterprise-mfp",
     ["HP Color LaserJet Enterprise Flow MFP 5800zf"]),
    ("Color LaserJet Enterprise MFP 6800", "enterprise-mfp",
     ["HP Color LaserJet Enterprise Flow MFP 6800zf",
      "HP Color LaserJet Enterprise Flow MFP 6800zfsw",
      "HP Color LaserJet Enterprise Flow MFP 6800zfw+"]),
    ("Color LaserJet Managed E45028", "enterprise", []),
    ("Color LaserJet Managed E75245", "enterprise", []),
    ("Color LaserJet Managed E85055", "enterprise", []),
    ("Color LaserJet Managed MFP E47528", "enterprise-mfp", []),
    ("LaserJet Managed E40040", "enterprise", []),
    ("LaserJet Managed E50145", "enterprise", []),
    ("LaserJet Managed MFP E42540", "enterprise-mfp", []),
    ("LaserJet Enterprise MFP 5602", "flow", ["HP LaserJet Enterprise Flow MFP 5602zfw"]),
    ("LaserJet Enterprise MFP 6600", "flow",
     ["HP LaserJet Enterprise Flow MFP 6600zfw", "HP LaserJet Enterprise Flow MFP 6600zfsw"]),
]

PANTUM_PRIVATE_TOTAL = "1.3.6.1.4.1.40093.10.3.1.4"


def profile(profile_id, brand, label, models, reader="generic", families=None, prefixes=(),
            counter_oids=None):
    result = {
        "id": profile_id,
        "brand": brand,
        "modelLabel": label,
        "match": {
            "models": list(models),
            "families": list(models if families is None else families),
            "objectIdPrefixes": list(prefixes),
        },
        "connection": dict(CONNECTION),
        "readerId": reader,
    }
    if counter_oids is not None:
        result["counterOids"] = counter_oids
    return result


def series(prefix, brand, label_prefix, numbers, models_of, reader_of=lambda n: "generic"):
    profiles = []
    for number in numbers:
        label = f"{label_prefix} {number}"
        profiles.append(profile(prefix + number.lower(), brand, label, models_of(label, number),
                                reader_of(number)))
    return profiles


def ricoh_im():
    return series("ricoh-im-", "Ricoh", "RICOH IM", RICOH_IM, lambda label, n: [label],
                  lambda n: "ricoh-web" if n in RICOH_IM_WEB else "generic")


def ricoh_mp():
    return series("ricoh-mp-", "Ricoh", "RICOH MP", RICOH_MP, lambda label, n: [label],
                  lambda n: "ricoh-web" if n in RICOH_MP_WEB else "generic")


def canon():
    def adv_models(label, n):
        short = f"Canon iR-ADV {n}"
        return [short, short + "i", label, label + "i"]

    def dx_models(label, n):
        short = f"Canon iR-ADV DX {n}"
        plain = f"Canon iR-ADV {n}"
        return [short, short + "i", label, label + "i", plain, plain + "i"]

    return (series("canon-ir-adv-", "Canon", "Canon imageRUNNER ADVANCE", CANON_ADV, adv_models) +
            series("canon-ir-adv-dx-", "Canon", "Canon imageRUNNER ADVANCE DX", CANON_ADV_DX,
                   dx_models) +
            series("canon-imageforce-", "Canon", "Canon imageFORCE", CANON_IMAGEFORCE,
                   lambda label, n: [label]))


def hp():
    profiles = []
    for name, suffixes, extra in HP_SERIES:
        label = "HP " + name
        models = [label] + [label + suffix for suffix in HP_SUFFIXES[suffixes]] + extra
        profiles.append(profile("hp-" + name.lower().replace(" ", "-"), "HP", label, models))
    return profiles


def xerox(line, group, numbers):
    profiles = []
    for number, group_key in numbers:
        label = f"Xerox {line} {number}"
        profiles.append(profile(f"xerox-{line.lower()}-{number.lower()}", "Xerox", label,
                                [label, label.removeprefix("Xerox ")],
                                prefixes=[f"1.3.6.1.4.1.253.8.62.1.{group}.{group_key}"]))
    return profiles


def pantum():
    private = {"unit": "impressions", "total": PANTUM_PRIVATE_TOTAL, "mono": PANTUM_PRIVATE_TOTAL}

    def named(model_id, label, suffixes, reader="generic", counter_oids=None):
        return profile(model_id, "Pantum", label, [label] + [label + s for s in suffixes], reader,
                       counter_oids=counter_oids)

    return [
        named("pantum-cm270adn", "Pantum CM270ADN", [], "pantum-web"),
        named("pantum-bm320adn", "Pantum BM320ADN", [], "pantum-snmp"),
        named("pantum-bp5100", "Pantum BP5100", ["DN", "DW"], counter_oids=dict(private)),
        named("pantum-bm5100", "Pantum BM5100", ["ADN", "ADW", "FDN", "FDW"], "pantum-snmp"),
        named("pantum-bp5200", "Pantum BP5200", ["DN", "DW"], counter_oids=dict(private)),
        named("pantum-bm5200", "Pantum BM5200", ["ADN", "ADW"], "pantum-snmp"),
    ]


def standard_profiles():
    return [
        profile("ricoh-standard-snmp", "Ricoh", "Ricoh standard SNMP printer", [],
                prefixes=["1.3.6.1.4.1.367.1.1"]),
        profile("canon-standard-snmp", "Canon", "Canon standard SNMP printer", [],
                prefixes=["1.3.6.1.4.1.1602.4.2", "1.3.6.1.4.1.1602.4.7",
                          "1.3.6.1.4.1.1552.20.14.2", "1.3.6.1.4.1.1552.20.10.2"]),
        profile("hp-standard-snmp", "HP", "HP standard SNMP printer", [],
                prefixes=["1.3.6.1.4.1.11.2.3.9.1"]),
        profile("pantum-mib", "Pantum", "Pantum documented MIB counters", [], "pantum-snmp",
                families=["Pantum"]),
    ]


def catalog():
    im, mp = ricoh_im(), ricoh_mp()
    # The web-read Ricoh models and the Pantum models come first, as in earlier revisions.
    profiles = ([profile("generic", "Generic", "Standard printer", [])] + im[:2] + mp[:1] +
                pantum() + mp[1:] + im[2:] + canon() + hp() +
                xerox("VersaLink", 34, XEROX_VERSALINK) + xerox("AltaLink", 35, XEROX_ALTALINK) +
                standard_profiles())
    return {
        "schemaVersion": 1,
        "revision": REVISION,
        "minCollectorVersion": MIN_COLLECTOR_VERSION,
        "profiles": profiles,
    }


def main():
    default = pathlib.Path(__file__).resolve().parent / "bundled_profiles.json"
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    # Two-space indentation and CRLF line ends, byte for byte the form earlier revisions shipped.
    text = json.dumps(catalog(), indent=2, ensure_ascii=False).replace("\n", "\r\n") + "\r\n"
    data = text.encode("utf-8")
    target.write_bytes(data)
    print(f"{target}: {len(data)} bytes")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The gateway bridge's "protobuf" and "json-v3" messages against python3-protobuf.

  peer_check.py gen DIR    writes DIR/down.pb and DIR/down.json: one downlink, encoded by
                           python3-protobuf and by its json_format (default values included)
  peer_check.py check DIR  reads what the bridge published for the same input in both formats
                           (pb_*.bin, v3_*.json) and checks them, see check()

The _pb2 modules are generated from gwbridge/proto/ with Debian's protoc into DIR/pb.
Exit status 0 when every check holds; each failure is printed on its own line.
"""
import json
import os
import subprocess
import sys

PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "gwbridge", "proto")

GATEWAY_ID = bytes.fromhex("00000000000000ab")
DOWNLINK_ID = bytes(range(16))

# The uplinks the test sends, in order (see test_mqtt_peer.cpp): the rssi the packet forwarder
# reported, for the rssi entry below.
UPLINK_RSSI = [-57.5, -90.6]

# Where the bridge's json-v3 output knowingly differs from json_format of its protobuf output for
# the same input. Each entry: (message kind, path, rule, why). Paths are key lists. Rules:
#   random   - both sides hold a value of the same form, values drawn anew per run
#   null     - json-v3 writes null where json_format writes the message with default values
#   duration - same duration, json-v3 always writes three decimals ("5.000s" against "5s")
#   rssi     - json-v3 rounds the forwarder's rssi, protobuf truncates it toward zero
#   snr      - json-v3 writes the SNR with one decimal, protobuf carries the double
#   absent   - json-v3 leaves the key out where json_format writes the default ""
#   time     - each message takes the clock when it is built; only the form is compared
DIFFERENCES = [
    # Uplink and stats IDs are drawn at random for every message.
    ("uplink", ["rxInfo", "uplinkID"], "random", "16 random bytes per uplink"),
    ("stats", ["statsID"], "random", "16 random bytes per report"),
    # Stats carry the bridge's clock, read once per message.
    ("stats", ["time"], "time", "the report's own time, taken per format run"),
    # json-v3 writes "location":null for a frame without a time text, and always in stats; the
    # protobuf message always holds one (here the gateway has no position: default values).
    ("uplink", ["rxInfo", "location"], "null", "no time text: null in json-v3, defaults in protobuf"),
    ("stats", ["location"], "null", "null in json-v3, the record's position in protobuf"),
    # json-v3 prints durations with milliseconds always; json_format drops a zero fraction.
    ("uplink", ["rxInfo", "timeSinceGPSEpoch"], "duration", "json-v3 writes '.000s' on whole seconds"),
    # json-v3 rounds rssi (-57.5 -> -58), protobuf truncates (-57.5 -> -57).
    ("uplink", ["rxInfo", "rssi"], "rssi", "rounded in json-v3, truncated in protobuf"),
    # json-v3 prints the SNR with one decimal (-7.25 -> -7.2).
    ("uplink", ["rxInfo", "loRaSNR"], "snr", "one decimal in json-v3"),
    # A TX_ACK for a token the bridge holds no downlink for: json-v3 leaves downlinkID out.
    ("ack_noid", ["downlinkID"], "absent", "absent in json-v3, \"\" from json_format"),
]
# On input (downlinks, checked in test_mqtt_peer.cpp): the json-v3 reader requires keys that
# json_format leaves out at their default value - "timing" (IMMEDIATELY), "modulation" (LORA),
# FSK "bandwidth" 0 (sent, with a warning) - so json_format's form needs default values included.


def generate(d):
    out = os.path.join(d, "pb")
    os.makedirs(out, exist_ok=True)
    subprocess.run(["protoc", "-I" + PROTO_DIR, "--python_out=" + out, "common.proto", "gw.proto"],
                   check=True)
    sys.path.insert(0, out)
    import gw_pb2  # noqa: E402 (generated just above)
    return gw_pb2


def downlink(gw_pb2):
    f = gw_pb2.DownlinkFrame()
    f.phy_payload = bytes.fromhex("200102030405060708090a0b")
    f.token = 515
    f.downlink_id = DOWNLINK_ID
    t = f.tx_info
    t.gateway_id = GATEWAY_ID
    t.frequency = 868100000
    t.power = 14
    t.lora_modulation_info.bandwidth = 125
    t.lora_modulation_info.spreading_factor = 7
    t.lora_modulation_info.code_rate = "4/5"
    t.lora_modulation_info.polarization_inversion = True
    t.timing = gw_pb2.DELAY
    t.delay_timing_info.delay.seconds = 1
    t.context = bytes.fromhex("04030201")
    return f


def downlink_table(gw_pb2):
    """Downlinks beside the one above, for the builders called directly: name -> frame."""
    cases = {}
    f = downlink(gw_pb2)
    f.tx_info.timing = gw_pb2.IMMEDIATELY
    f.tx_info.immediately_timing_info.SetInParent()
    f.tx_info.ClearField("context")
    f.tx_info.antenna = 1
    f.tx_info.board = 0
    cases["immediately"] = f
    f = downlink(gw_pb2)
    f.tx_info.timing = gw_pb2.GPS_EPOCH
    f.tx_info.gps_epoch_timing_info.time_since_gps_epoch.seconds = 1234567890
    f.tx_info.gps_epoch_timing_info.time_since_gps_epoch.nanos = 500000000
    cases["gps_epoch"] = f
    f = downlink(gw_pb2)
    f.tx_info.modulation = 1  # FSK
    f.tx_info.fsk_modulation_info.bitrate = 50000
    f.tx_info.fsk_modulation_info.bandwidth = 0
    f.tx_info.power = 27
    f.tx_info.frequency = 869525000
    cases["fsk"] = f
    f = downlink(gw_pb2)
    f.tx_info.delay_timing_info.delay.nanos = 500000000
    f.tx_info.context = bytes.fromhex("d8feffff")
    cases["delay_wraps"] = f
    return cases


def gen(d, gw_pb2):
    from google.protobuf import json_format
    f = downlink(gw_pb2)
    with open(os.path.join(d, "down.pb"), "wb") as o:
        o.write(f.SerializeToString())
    with open(os.path.join(d, "down.json"), "w") as o:
        o.write(json_format.MessageToJson(f, including_default_value_fields=True))
    # The table: name.pb, name.json (default values included), name.nd.json (left out).
    names = []
    for name, f in downlink_table(gw_pb2).items():
        names.append(name)
        with open(os.path.join(d, name + ".pb"), "wb") as o:
            o.write(f.SerializeToString())
        with open(os.path.join(d, name + ".json"), "w") as o:
            o.write(json_format.MessageToJson(f, including_default_value_fields=True))
        with open(os.path.join(d, name + ".nd.json"), "w") as o:
            o.write(json_format.MessageToJson(f))
    with open(os.path.join(d, "downlinks.txt"), "w") as o:
        o.write("\n".join(names) + "\n")
    return 0


def get(d, path):
    for k in path[:-1]:
        d = d.get(k) if isinstance(d, dict) else None
    return d, path[-1]


def duration(text):
    assert isinstance(text, str) and text.endswith("s"), text
    sec, _, frac = text[:-1].partition(".")
    return int(sec), int((frac + "000000000")[:9])


def apply_differences(kind, pb, v3, index, fails, seen):
    """Checks each listed difference on its key and takes the key out of both sides."""
    for n, (k, path, rule, why) in enumerate(DIFFERENCES):
        if k != kind:
            continue
        pp, key = get(pb, path)
        vp, _ = get(v3, path)
        if pp is None or vp is None:
            continue
        a, b = pp.get(key, "<absent>"), vp.get(key, "<absent>")
        ok = True
        if rule == "random":
            ok = isinstance(a, str) and isinstance(b, str) and len(a) == len(b) and a != ""
        elif rule == "time":
            ok = isinstance(a, str) and isinstance(b, str) and a.endswith("Z") and b.endswith("Z")
        elif rule == "null":
            ok = b is None or a == b
            if b is None and isinstance(a, dict):
                ok = all(v in (0, "UNKNOWN", "GPS") for v in a.values())
        elif rule == "duration":
            ok = a == b or duration(a) == duration(b)
        elif rule == "rssi":
            rssi = UPLINK_RSSI[index]
            ok = a == int(rssi) and b == int(rssi - 0.5 if rssi < 0 else rssi + 0.5)
        elif rule == "snr":
            ok = b == float("%.1f" % a)
        elif rule == "absent":
            ok = a == "" and b == "<absent>"
        if a != b:
            seen.add(n)
        if not ok:
            fails.append("%s %s: %r against %r breaks the listed difference (%s)" %
                         (kind, "/".join(path), a, b, why))
        pp.pop(key, None)
        vp.pop(key, None)


def compare(kind, pbmsg, v3text, index, fails, seen):
    from google.protobuf import json_format
    pb = json_format.MessageToDict(pbmsg, including_default_value_fields=True)
    try:
        v3 = json.loads(v3text)
    except ValueError as e:
        fails.append("%s: json-v3 output is not JSON (%s): %r" % (kind, e, v3text))
        return
    apply_differences(kind, pb, v3, index, fails, seen)
    if pb != v3:
        fails.append("%s: json_format of protobuf %s\n   json-v3 %s" %
                     (kind, json.dumps(pb, sort_keys=True), json.dumps(v3, sort_keys=True)))


def read(d, name, binary=True):
    with open(os.path.join(d, name), "rb") as f:
        data = f.read()
    return data if binary else data.decode()


def parse(gw_pb2, typ, data, name, fails):
    m = getattr(gw_pb2, typ)()
    try:
        m.ParseFromString(data)
    except Exception as e:  # noqa: BLE001 (any decode error is the finding)
        fails.append("%s: python3-protobuf cannot read it as %s: %s" % (name, typ, e))
        return m
    # Nothing the schema does not know, and the same bytes when written back.
    known = getattr(gw_pb2, typ)()
    known.CopyFrom(m)
    known.DiscardUnknownFields()
    back = known.SerializeToString(deterministic=True)
    if back != data:
        fails.append("%s: %s without unknown fields written back differs: %s against %s" %
                     (name, typ, back.hex(), data.hex()))
    return m


def check(d, gw_pb2):
    fails = []
    pairs = [("uplink", "UplinkFrame", "up0", 0), ("uplink", "UplinkFrame", "up1", 1),
             ("stats", "GatewayStats", "stats", 0), ("ack", "DownlinkTXAck", "ack", 0),
             ("ack_noid", "DownlinkTXAck", "ack_noid", 0)]
    msgs = {}
    seen = set()
    for kind, typ, name, index in pairs:
        m = parse(gw_pb2, typ, read(d, "pb_%s.bin" % name), name, fails)
        msgs[name] = m
        compare(kind, m, read(d, "v3_%s.json" % name, False), index, fails, seen)
    # Every listed difference shows on this input (IDs and clocks may match by chance): an entry
    # the bridge no longer needs is taken out of the table.
    for n, (kind, path, rule, why) in enumerate(DIFFERENCES):
        if n not in seen and rule not in ("random", "time"):
            fails.append("%s %s: listed difference (%s) not seen" % (kind, "/".join(path), why))
    # The values python3-protobuf reads, beside the comparison above.
    up0, ack = msgs["up0"], msgs["ack"]
    if up0.rx_info.gateway_id != GATEWAY_ID or up0.phy_payload != b"\x01\x02\x03":
        fails.append("up0: gateway ID or payload read back wrong: %s" % up0)
    if up0.tx_info.lora_modulation_info.spreading_factor != 7 or up0.rx_info.rssi != -57:
        fails.append("up0: modulation or rssi read back wrong: %s" % up0)
    if msgs["up1"].tx_info.modulation != 1 or msgs["up1"].tx_info.fsk_modulation_info.bitrate != 50000:
        fails.append("up1: FSK read back wrong: %s" % msgs["up1"])
    if (ack.token, ack.downlink_id, ack.error) != (515, DOWNLINK_ID, ""):
        fails.append("ack: %s" % ack)
    if msgs["ack_noid"].downlink_id != b"" or msgs["ack_noid"].error != "TOO_LATE":
        fails.append("ack_noid: %s" % msgs["ack_noid"])
    if msgs["stats"].rx_packets_received != 9 or msgs["stats"].ip != "127.0.0.1":
        fails.append("stats: %s" % msgs["stats"])
    for f in fails:
        print("FAIL " + f)
    return 1 if fails else 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("gen", "check"):
        print(__doc__)
        return 2
    d = sys.argv[2]
    gw_pb2 = generate(d)
    if sys.argv[1] == "gen":
        return gen(d, gw_pb2)
    return check(d, gw_pb2)


if __name__ == "__main__":
    sys.exit(main())

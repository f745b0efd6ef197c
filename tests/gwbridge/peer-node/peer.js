#!/usr/bin/env node
// The gateway bridge's "protobuf" messages against an outside codec: the npm gateway API package
// pinned in package-lock.json (its own generated JavaScript, same field numbers as gwbridge/proto).
//
//   node peer.js gen MODULES DIR    writes DIR/node_<name>.pb: downlinks the package encodes
//   node peer.js check MODULES DIR  reads what the bridge published (DIR/pb_*.bin) with it
//
// MODULES is the node_modules directory `npm ci` filled (in the build tree). Exit status 0 when
// every check holds; each failure is printed on its own line.
"use strict";
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const [mode, modules, dir] = process.argv.slice(2);
if (!["gen", "check"].includes(mode) || !modules || !dir) {
  console.error("usage: peer.js gen|check MODULES DIR");
  process.exit(2);
}
const req = createRequire(path.join(path.resolve(modules), "peer.js"));
const gw = req("@chirpstack/chirpstack-api/gw/gw_pb");
const common = req("@chirpstack/chirpstack-api/common/common_pb");
const { Duration } = req("google-protobuf/google/protobuf/duration_pb");

const GATEWAY_ID = Buffer.from("00000000000000ab", "hex");
const DOWNLINK_ID = Buffer.from([...Array(16).keys()]);
const PHY = Buffer.from("200102030405060708090a0b", "hex");

function duration(seconds, nanos) {
  const d = new Duration();
  d.setSeconds(seconds);
  d.setNanos(nanos);
  return d;
}

// The downlink the C++ test expects as a txpk: DELAY 1 s after the uplink context, LoRa SF7BW125.
function downlink() {
  const f = new gw.DownlinkFrame();
  f.setPhyPayload(PHY);
  f.setToken(515);
  f.setDownlinkId(DOWNLINK_ID);
  const t = new gw.DownlinkTXInfo();
  t.setGatewayId(GATEWAY_ID);
  t.setFrequency(868100000);
  t.setPower(14);
  t.setModulation(common.Modulation.LORA);
  const lora = new gw.LoRaModulationInfo();
  lora.setBandwidth(125);
  lora.setSpreadingFactor(7);
  lora.setCodeRate("4/5");
  lora.setPolarizationInversion(true);
  t.setLoraModulationInfo(lora);
  t.setTiming(gw.DownlinkTiming.DELAY);
  const delay = new gw.DelayTimingInfo();
  delay.setDelay(duration(1, 0));
  t.setDelayTimingInfo(delay);
  t.setContext(Buffer.from("04030201", "hex"));
  f.setTxInfo(t);
  return f;
}

function gen() {
  const out = {};
  out.down = downlink();

  let f = downlink();
  f.getTxInfo().setTiming(gw.DownlinkTiming.IMMEDIATELY);
  f.getTxInfo().setImmediatelyTimingInfo(new gw.ImmediatelyTimingInfo());
  f.getTxInfo().setContext("");
  f.getTxInfo().setAntenna(1);
  out.immediately = f;

  f = downlink();
  f.getTxInfo().setTiming(gw.DownlinkTiming.GPS_EPOCH);
  const gps = new gw.GPSEpochTimingInfo();
  gps.setTimeSinceGpsEpoch(duration(1234567890, 500000000));
  f.getTxInfo().setGpsEpochTimingInfo(gps);
  out.gps_epoch = f;

  // The package names FSK fields 1 and 2 frequency_deviation and datarate (bandwidth and bitrate
  // in gwbridge/proto): the bridge reads field 2 as the bit rate.
  f = downlink();
  f.getTxInfo().setModulation(common.Modulation.FSK);
  const fsk = new gw.FSKModulationInfo();
  fsk.setDatarate(50000);
  f.getTxInfo().setFskModulationInfo(fsk);
  f.getTxInfo().setPower(27);
  f.getTxInfo().setFrequency(869525000);
  out.fsk = f;

  // The package's newer form: the frame in items (field 5), the gateway in field 6, nothing in
  // fields 1-4. The bridge reads fields 1-4 only, so it has no tx_info and drops it.
  const item = new gw.DownlinkFrameItem();
  item.setPhyPayload(PHY);
  item.setTxInfo(downlink().getTxInfo());
  f = new gw.DownlinkFrame();
  f.setGatewayId(GATEWAY_ID);
  f.setItemsList([item]); // the package's JavaScript has no addItems, its typings do
  out.items = f;

  for (const [name, msg] of Object.entries(out)) {
    fs.writeFileSync(path.join(dir, "node_" + name + ".pb"), msg.serializeBinary());
  }
  return 0;
}

function check() {
  const fails = [];
  const read = (name) => new Uint8Array(fs.readFileSync(path.join(dir, "pb_" + name + ".bin")));
  const hex = (b) => Buffer.from(b).toString("hex");
  // Decoded by the package, written back by it: the same fields byte for byte (nothing it does
  // not know, no field it reads differently). Its writer follows the order fields are declared in
  // (GatewayStats declares ip, field 9, second), the bridge writes by field number: top-level
  // fields are compared sorted by number, each field's bytes whole.
  const fields = (b) => {
    const out = [];
    let i = 0;
    const varint = () => {
      let v = 0n;
      for (let shift = 0n; ; shift += 7n) {
        if (i >= b.length) throw new Error("cut varint");
        const c = b[i++];
        v |= BigInt(c & 0x7f) << shift;
        if (!(c & 0x80)) return v;
      }
    };
    while (i < b.length) {
      const start = i;
      const tag = varint();
      const type = Number(tag & 7n);
      if (type === 0) varint();
      else if (type === 1) i += 8;
      else if (type === 5) i += 4;
      else if (type === 2) {
        const n = Number(varint()); // read before i: `i += varint()` adds to the old i
        i += n;
      } else throw new Error("wire type " + type);
      if (i > b.length) throw new Error("cut field");
      out.push([Number(tag >> 3n), hex(b.subarray(start, i))]);
    }
    return out.sort((x, y) => x[0] - y[0]).map((f) => f[1]).join(" ");
  };
  const decode = (Type, name) => {
    const data = read(name);
    let m;
    try {
      m = Type.deserializeBinary(data);
    } catch (e) {
      fails.push(`${name}: the package cannot read it: ${e}`);
      return null;
    }
    const back = m.serializeBinary();
    if (fields(back) !== fields(data)) {
      fails.push(`${name}: written back differs: ${hex(back)} against ${hex(data)}`);
    }
    return m;
  };
  const expect = (name, what, got, want) => {
    if (JSON.stringify(got) !== JSON.stringify(want)) {
      fails.push(`${name}: ${what} ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
    }
  };

  const up0 = decode(gw.UplinkFrame, "up0");
  if (up0) {
    const tx = up0.getTxInfo();
    const rx = up0.getRxInfo();
    const lora = tx.getLoraModulationInfo();
    expect("up0", "phy_payload", hex(up0.getPhyPayload_asU8()), "010203");
    expect("up0", "tx", [tx.getFrequency(), tx.getModulation(), tx.getModulationInfoCase()],
      [868100000, common.Modulation.LORA, gw.UplinkTXInfo.ModulationInfoCase.LORA_MODULATION_INFO]);
    expect("up0", "lora", lora && lora.toObject(),
      { bandwidth: 125, spreadingFactor: 7, codeRate: "4/5", polarizationInversion: false });
    expect("up0", "gateway_id", hex(rx.getGatewayId_asU8()), hex(GATEWAY_ID));
    expect("up0", "rssi, snr, channel, rf_chain",
      [rx.getRssi(), rx.getLoraSnr(), rx.getChannel(), rx.getRfChain()], [-57, -7.25, 2, 1]);
    const t = rx.getTime();
    expect("up0", "time", t && [t.getSeconds(), t.getNanos()], [1554114030, 123456000]);
    const g = rx.getTimeSinceGpsEpoch();
    expect("up0", "time_since_gps_epoch", g && [g.getSeconds(), g.getNanos()], [1234567890, 0]);
    expect("up0", "context (tmst)", hex(rx.getContext_asU8()), "04030201");
    expect("up0", "uplink_id length", rx.getUplinkId_asU8().length, 16);
  }
  const up1 = decode(gw.UplinkFrame, "up1");
  if (up1) {
    const tx = up1.getTxInfo();
    const fsk = tx.getFskModulationInfo();
    expect("up1", "FSK", [tx.getModulation(), fsk && fsk.getDatarate()],
      [common.Modulation.FSK, 50000]);
    expect("up1", "rssi, context", [up1.getRxInfo().getRssi(), hex(up1.getRxInfo().getContext_asU8())],
      [-90, "05000000"]);
  }
  const stats = decode(gw.GatewayStats, "stats");
  if (stats) {
    expect("stats", "gateway_id, ip, rx", [hex(stats.getGatewayId_asU8()), stats.getIp(),
      stats.getRxPacketsReceived()], [hex(GATEWAY_ID), "127.0.0.1", 9]);
    expect("stats", "stats_id length", stats.getStatsId_asU8().length, 16);
  }
  const ack = decode(gw.DownlinkTXAck, "ack");
  if (ack) {
    expect("ack", "token, error, downlink_id",
      [ack.getToken(), ack.getError(), hex(ack.getDownlinkId_asU8())], [515, "", hex(DOWNLINK_ID)]);
    expect("ack", "gateway_id", hex(ack.getGatewayId_asU8()), hex(GATEWAY_ID));
  }
  const noid = decode(gw.DownlinkTXAck, "ack_noid");
  if (noid) {
    expect("ack_noid", "token, error, downlink_id",
      [noid.getToken(), noid.getError(), hex(noid.getDownlinkId_asU8())], [515, "TOO_LATE", ""]);
  }
  for (const f of fails) {
    console.log("FAIL " + f);
  }
  return fails.length ? 1 : 0;
}

process.exit(mode === "gen" ? gen() : check());

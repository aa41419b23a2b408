// The command that serves a device's channel on a workstation. Only a plain
// device id goes into it, and every value is in single quotes for the
// shell: pasted into a shell, it runs the relay and nothing else.

// What tarvik-bridge accepts as a device id.
const PLAIN_ID = /^[A-Za-z0-9_-]{1,128}$/;

export function shellQuote(value) {
  return `'${String(value).replace(/'/g, "'\\''")}'`;
}

// The command for each channel of `device` (its status's channels and those
// of its classification tables) under the topic `prefix`, or the reason
// there is none. With `stream` the device publishes to that JetStream
// stream, `prefix` being its subjects' first tokens.
export function commands(device, prefix, stream = null) {
  if (!PLAIN_ID.test(device.id))
    return { reason: "the device's id is not a plain name (letters, digits, - and _): no command is built from it" };
  const status = device.status || {};
  const schemes = stream === null ? /^mqtts?:\/\/[^\s]+$/ : /^(nats|tls):\/\/[^\s]+$/;
  const broker = typeof status.broker === "string" && schemes.test(status.broker) ? status.broker : null;
  const numbers = new Set([...(status.channels || []).map((c) => c.channel), ...device.classes.keys()]);
  const lines = [...numbers].sort((a, b) => a - b).map((channel) => ({
    channel,
    text: stream === null
      ? `tarvik-sim --from-mqtt ${shellQuote(broker || "mqtt://BROKER:1883")} --topic ${shellQuote(`${prefix}/${device.id}/${channel}/scene`)}`
      : `tarvik-sim --from-nats ${shellQuote(broker || "nats://BROKER:4222")} --stream ${shellQuote(stream)} --subject ${shellQuote(`${prefix}.${device.id}.${channel}.scene`)}`,
  }));
  return { lines, brokerKnown: broker !== null };
}

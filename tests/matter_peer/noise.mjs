#!/usr/bin/env node
// Sends datagrams of random bytes (0 to 1400 of them each) to a device's UDP ports, as fast as
// the socket takes them: the garbage a network may carry, for tests that the device survives it.
//   node noise.mjs ADDRESS%IF PORT[,PORT...] COUNT [SEED]
// Prints "sent=N" at the end.
import { createSocket } from "node:dgram";

const [address, ports, count, seed = "1"] = process.argv.slice(2);
if (!address || !ports || !(Number(count) > 0)) {
    console.log("error: usage: node noise.mjs ADDRESS%IF PORT[,PORT...] COUNT [SEED]");
    process.exit(2);
}
// xorshift32: the same garbage for the same seed
let state = Number(seed) >>> 0 || 1;
const next = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>>= 0);
};
const targets = ports.split(",").map(Number);
const socket = createSocket("udp6");
let sent = 0;
for (let i = 0; i < Number(count); i++) {
    const datagram = Buffer.alloc(next() % 1401);
    for (let j = 0; j < datagram.length; j++) datagram[j] = next() & 0xff;
    await new Promise((resolve, reject) =>
        socket.send(datagram, targets[i % targets.length], address, e => (e ? reject(e) : resolve())),
    );
    sent++;
}
socket.close();
console.log(`sent=${sent}`);

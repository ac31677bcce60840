#!/usr/bin/env node
// matter.js's own On/Off light with the test device's setup data (passcode 20202021,
// discriminator 3840, vendor 0xFFF1, product 0x8000): the figure the device's commissioning is
// compared with (bench_matter), and a known-good peer for controller.mjs.
//
//   node reference_device.mjs --storage DIR [--interface IF] [--port 5540]
//
// Prints "ready port=N" once it listens, "onoff=true|false" on every change; SIGUSR1 toggles the
// light; runs until SIGINT or SIGTERM.
// matter.js reads its own settings from the command line too; ours are not its.
import { config } from "@matter/nodejs/config";

config.loadProcessArgv = false;
config.loadConfigFile = false;
const { Environment, Logger, ServerNode } = await import("@matter/main");
const { OnOffLightDevice } = await import("@matter/main/devices/on-off-light");

const usage = `usage: node reference_device.mjs --storage DIR [--interface IF] [--port N]
matter.js's own On/Off light, commissionable with passcode 20202021 / discriminator 3840.
  --storage DIR    where it keeps its fabrics (a fresh folder is a fresh device)
  --interface IF   announce and listen for mDNS on this interface only
  --port N         operational UDP port (default 5540)`;

function parse(argv) {
    const options = { port: 5540 };
    for (let i = 0; i < argv.length; i++) {
        const arg = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) fail(`${arg} needs a value`);
            return argv[++i];
        };
        if (arg === "--help" || arg === "-h") {
            console.log(usage);
            process.exit(0);
        } else if (arg === "--storage") options.storage = value();
        else if (arg === "--interface") options.interface = value();
        else if (arg === "--port") options.port = Number(value());
        else fail(`unknown argument '${arg}' (see --help)`);
    }
    if (!options.storage) fail("give the storage folder: --storage DIR");
    if (!Number.isInteger(options.port) || options.port < 1 || options.port > 65535) fail("--port takes 1 to 65535");
    return options;
}

function fail(message) {
    console.log(`error: ${message}`);
    process.exit(2);
}

const options = parse(process.argv.slice(2));
// matter.js's log to standard error: standard output carries only the result lines
Logger.destinations.default.write = text => process.stderr.write(`${text}\n`);
const env = Environment.default;
env.vars.set("storage.path", options.storage);
env.vars.set("mdns.ipv4", false);
env.vars.set("log.level", process.env.MATTER_LOG_LEVEL ?? "warn");
if (options.interface) env.vars.set("mdns.networkInterface", options.interface);

const node = await ServerNode.create({
    id: "reference-device",
    environment: env,
    network: { port: options.port, ipv4: false },
    commissioning: { passcode: 20202021, discriminator: 3840 },
    productDescription: { name: "reference light", deviceType: OnOffLightDevice.deviceType },
    basicInformation: {
        vendorName: "q73 test",
        vendorId: 0xfff1,
        productName: "reference light",
        productId: 0x8000,
        nodeLabel: "reference light",
        serialNumber: "REF-0001",
    },
});
const light = await node.add(OnOffLightDevice, { id: "light" });
light.events.onOff.onOff$Changed.on(value => console.log(`onoff=${value}`));
// SIGUSR1 toggles the light from the device's side, as a switch on the device would
process.on("SIGUSR1", () => {
    light.act(agent => agent.onOff.toggle()).catch(e => console.log(`error: toggle failed: ${e.message}`));
});

for (const signal of ["SIGINT", "SIGTERM"]) {
    process.on(signal, () => {
        node.close().then(
            () => process.exit(0),
            () => process.exit(1),
        );
    });
}
await node.start();
console.log(`ready port=${options.port}`);

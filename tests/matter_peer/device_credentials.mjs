#!/usr/bin/env node
// Makes the test device's commissioning and attestation data with matter.js, as a factory
// would: the SPAKE2+ verifier of the setup passcode, an attestation key with its certificate
// (DAC) under an intermediate (PAI) that the Matter test PAA signed, and a test certification
// declaration. tests/matter/matter_factory_data.cpp holds one run's output, so the fixture stays
// the same from run to run; run this again only to replace it.
//   node device_credentials.mjs [PASSCODE SALT_HEX ITERATIONS VENDOR_ID PRODUCT_ID]
// "name=hex" lines on standard output. Test data only: these keys protect nothing.
import { config } from "@matter/nodejs/config";

config.loadProcessArgv = false;
config.loadConfigFile = false;
const { Bytes, Spake2p, StandardCrypto } = await import("@matter/main");
const { AttestationCertificateManager, CertificationDeclaration } = await import("@matter/main/protocol");

const [passcode = "20202021", salt = "53".repeat(16), iterations = "1000", vendorId = "0xFFF1", productId = "0x8000"] =
    process.argv.slice(2);
const crypto = new StandardCrypto();
const hex = b => Bytes.toHex(Bytes.of(b));
const out = (name, value) => console.log(`${name}=${value}`);

const pbkdf = { iterations: Number(iterations), salt: Bytes.fromHex(salt) };
const { w0, L } = await Spake2p.computeW0L(crypto, pbkdf, Number(passcode));
out("salt", salt);
out("iterations", iterations);
out("verifier", w0.toString(16).padStart(64, "0") + hex(L));

const authority = await AttestationCertificateManager.create(crypto, Number(vendorId));
const { keyPair, dac } = await authority.getDACert(Number(productId));
out("dac_key", hex(keyPair.privateKey));
out("dac", hex(dac));
out("pai", hex(await authority.getPAICert()));
out("cd", hex(await CertificationDeclaration.generate(crypto, Number(vendorId), Number(productId))));

// The page host's bridge proofs, as the host computes them (node's own HMAC, not WebCrypto), for
// the fake host and the transport's unit tests. A key is the credential's 64 hex characters as text.
import { createHmac, randomBytes } from "node:crypto";

export const hmac = (key, message) => createHmac("sha256", Buffer.from(key, "utf8")).update(message, "utf8").digest("hex");

export const tabProof = (key, mode, hostNonce, tabNonce) =>
  hmac(key, `lindevar tab proof\n${mode}\n${hostNonce}\n${tabNonce}`);
export const hostProof = (key, mode, hostNonce, tabNonce) =>
  hmac(key, `lindevar host proof\n${mode}\n${hostNonce}\n${tabNonce}`);
export const tabSecret = (token, hostNonce) => hmac(token, `lindevar tab secret\n${hostNonce}`);

// A credential or a nonce: 32 random bytes as 64 lower-case hex characters.
export const randomHex = () => randomBytes(32).toString("hex");
export const HEX64 = /^[0-9a-f]{64}$/;

// The figures both sides of the bridge are checked against.
export const VECTOR = {
  token: "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  hostNonce: "aa".repeat(32),
  tabNonce: "bb".repeat(32),
  secret: "8471feae6473b21dbb131955813298237188322308c9cee3a3d3fcddc845396e",
  tabLaunch: "510a28019d2c018e2403364db2739d4a9f1a4d455f86249ea1fd68d881f79573",
  hostLaunch: "23869947cff5d1c38102c5c3b475a001ed4e762d08e2a5e207ef7da13934b475",
  tabConfirm: "5477b1dd37482bb2b43f840d3c2b65208ccd798dfec6a37f604c2e4a68d8ad0a",
  tabResume: "733997c974b6c9671f1c89b5e0dea02366d1859604379db266e3fb5e145e8191",
  hostResume: "84975c4802f46c62f1f29f0baebbd1b347aeaf53b817a28dcdf0aaef79ff2819",
};

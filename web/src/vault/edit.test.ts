import { expect, test } from "vitest";
import { keepHereHint, keptHereRefusal } from "./edit";

test.each([
  ["login", ["password"], null],
  ["login", ["password", "totp"], "totp"],
  ["identity", ["full_name", "email", "country"], null],
  ["api_secret", ["value"], null],
  ["server", ["logins"], "logins"],
  ["secure_note", [], "secure_note"],
])("a %s holding %j kept here: refused over %s", (type, secrets, field) => {
  const refusal = keptHereRefusal(type, secrets);
  expect(refusal).toBe(field === null ? null : `This item holds a field (${field}) that a computer never receives, so it cannot be kept only here. ${keepHereHint}`);
});

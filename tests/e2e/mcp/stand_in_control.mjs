// The Corvane stand-in's control door (TAVLIN_TEST_CORVANE_CONTROL), as the SDK tests reach it.
import assert from "node:assert/strict";

const controlUrl = process.env.TAVLIN_TEST_CORVANE_CONTROL;

// GETs `path`, or POSTs `body` as JSON to it; fails the test unless the stand-in answers 200, and
// answers its JSON.
export async function control(path, body) {
  const answer = await fetch(controlUrl + path, body === undefined
    ? {}
    : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  assert.equal(answer.status, 200, `${path}: ${await answer.clone().text()}`);
  return answer.json();
}

// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { bannerLines, personTapRowText, readTapText, TapBanners } from "./tap_banners";

describe("the tap text", () => {
  it.each([
    ["Tap 42 on your Tavlin Authenticator. (sign in at github.com)", "42", "sign in at github.com"],
    ["Tap 7 on your Tavlin Authenticator.", "7", null],
    ["Tap 123 on your Tavlin Authenticator. (write HF_TOKEN (a token) in /x.env)", "123", "write HF_TOKEN (a token) in /x.env"],
    // four digits, a missing period, text around it: not the tap form, shown as it stands
    ["Tap 1234 on your Tavlin Authenticator.", null, null],
    ["Tap 42 on your Tavlin Authenticator", null, null],
    ["Please: Tap 42 on your Tavlin Authenticator.", null, null],
    ["Tap 42 on your Tavlin Authenticator. (half", null, null],
    ["Approve it on your phone, then come back.", null, null],
  ])("%j reads as %j and %j", (text, number, what) => {
    expect(readTapText(text)).toEqual({ number, what, text });
  });

  it("words each kind's banner and the busy SSH row", () => {
    const withWhat = readTapText("Tap 42 on your Tavlin Authenticator. (sign in at github.com)");
    const bare = readTapText("Tap 42 on your Tavlin Authenticator.");
    const plain = readTapText("Open your phone to approve.");
    expect(bannerLines("agent", withWhat)).toEqual({ title: "Tap 42 on your phone", line: "An agent asked to sign in at github.com." });
    expect(bannerLines("agent", bare)).toEqual({ title: "Tap 42 on your phone", line: null });
    expect(bannerLines("agent", plain)).toEqual({ title: "Approve it on your phone", line: "Open your phone to approve." });
    expect(bannerLines("person", readTapText("Tap 9 on your Tavlin Authenticator. (trust web-01)"))).toEqual({
      title: "Tap 9 on your phone",
      line: "Trust web-01.",
    });
    expect(bannerLines("person", plain).title).toBe("Approve it on your phone");
    expect(personTapRowText(withWhat)).toBe("Tap 42 on your phone to sign in at github.com.");
    expect(personTapRowText(bare)).toBe("Tap 42 on your Tavlin Authenticator.");
    expect(personTapRowText(plain)).toBe("Open your phone to approve.");
  });
});

describe("the banner", () => {
  function banners() {
    let now = 5_000_000;
    const node = document.createElement("div");
    const taps = new TapBanners(node, () => now);
    return { node, taps, advance: (s: number) => (now += s * 1000) };
  }

  it.each([
    ["agent", 100],
    ["person", 330],
  ] as const)("a %s banner hides after %i s", (kind, seconds) => {
    const { node, taps, advance } = banners();
    expect(node.hidden).toBe(true);
    taps.show(kind, "Tap 42 on your Tavlin Authenticator. (sign in at github.com)");
    expect(node.hidden).toBe(false);
    expect(node.querySelector(".bignum")!.textContent).toBe("42");
    expect(node.textContent).toContain("Tap 42 on your phone");
    advance(seconds - 1);
    taps.tick();
    expect(node.hidden).toBe(false);
    advance(1);
    taps.tick();
    expect(node.hidden).toBe(true);
    // The wait itself goes on: whoever mirrors it still has the text.
    expect(taps.current(kind)?.number).toBe("42");
  });

  it("an empty payload hides its own kind only, and listeners hear every change", () => {
    const { node, taps } = banners();
    const heard: Array<string | null> = [];
    taps.listen("person", (tap) => heard.push(tap?.number ?? null));
    taps.show("person", "Tap 5 on your Tavlin Authenticator.");
    taps.show("agent", "");
    expect(taps.shownKind()).toBe("person");
    taps.show("agent", "Tap 6 on your Tavlin Authenticator.");
    expect(node.querySelector(".bignum")!.textContent).toBe("6");
    taps.show("person", null);
    expect(taps.shownKind()).toBe("agent");
    taps.show("agent", null);
    expect(node.hidden).toBe(true);
    expect(heard).toEqual(["5", null]);
  });
});

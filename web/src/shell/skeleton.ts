// The window's fixed elements, made once when the page starts: the title bar, the stage the
// screens are drawn on, the overlays and notices, and the frames of the two layouts.
import { titleBar } from "../base/blocks";
import { el, icon, setChildren } from "../base/dom";
import type { Os, OsWords } from "../base/os";
import type { NewLayoutRoots } from "./new_layout";

export interface Skeleton {
  app: HTMLElement;
  wbody: HTMLElement;
  agentTap: HTMLElement;
  sshLocked: HTMLElement;
  stage: HTMLElement;
  consent: HTMLElement;
  agentPrompt: HTMLElement;
  sheet: HTMLElement;
  sendToServer: HTMLElement;
  shareItem: HTMLElement;
  confirm: HTMLElement;
  toast: HTMLElement;
  cover: HTMLElement;
  live: HTMLElement;
  appbody: HTMLElement;
  updateBanner: HTMLElement;
  cols: HTMLElement;
  side: HTMLElement;
  mainarea: HTMLElement;
  list: HTMLElement;
  detail: HTMLElement;
  lockslab: HTMLElement;
  lockslot: HTMLElement;
  search: HTMLInputElement;
  searchField: HTMLElement;
  searchHint: HTMLElement;
  sync: HTMLElement;
  toolright: HTMLElement;
  appbodyV2: HTMLElement;
  sideV2: HTMLElement;
  v2main: HTMLElement;
  roots: NewLayoutRoots;
}

export const searchPlaceholder = "Search your vault";

export function skeleton(doc: Document, os: Os, words: OsWords): Skeleton {
  let app = doc.getElementById("app");
  if (!app) {
    app = doc.createElement("div");
    app.id = "app";
    doc.body.append(app);
  }
  app.className = `win os-${os}`;
  const scrim = (id: string) => el("div", { id, class: "scrim", hidden: true });
  const closeNotice = el("button", { type: "button", class: "ib", "aria-label": "Close this notice", title: "Close this notice" }, icon("x", 20));
  const s = {
    app,
    agentTap: el("div", { id: "agent-tap", class: "tapbanner", role: "alert", "aria-live": "assertive", hidden: true }),
    sshLocked: el("div", { class: "sshlocked", role: "status", "data-ssh-locked": "", hidden: true }, closeNotice),
    stage: el("div", { id: "stage", class: "stage" }),
    consent: scrim("consent"),
    agentPrompt: scrim("agent-prompt"),
    sheet: scrim("sheet"),
    sendToServer: scrim("send-to-server"),
    shareItem: scrim("share-item"),
    confirm: scrim("confirm"),
    toast: el("div", { id: "toast", class: "toast", role: "status", hidden: true }),
    cover: el("div", { id: "cover", class: "cover", hidden: true }),
    live: el("div", { id: "live", class: "said-only", role: "status", "aria-live": "polite" }),
    updateBanner: el("div", { id: "update-banner", class: "banner", role: "status", hidden: true }),
    side: el("aside", { class: "side", "aria-label": "Zuzid navigation" }),
    mainarea: el("div", { class: "mainarea" }),
    list: el("section", { class: "list", "aria-label": "Items" }),
    detail: el("section", { class: "detail", "aria-label": "Item" }),
    lockslab: el("div", { class: "lockslab", hidden: true }),
    lockslot: el("div", { class: "lockslot" }),
    search: el("input", {
      id: "search",
      type: "search",
      placeholder: searchPlaceholder,
      autocomplete: "off",
      spellcheck: "false",
      "aria-label": searchPlaceholder,
    }),
    sync: el("span", { class: "sync" }),
    roots: {
      side: el("div", { class: "v2side" }),
      top: el("div", { class: "v2top" }),
      unlock: el("div", { class: "v2unlock", "data-home": "unlock" }),
      header: el("div", { class: "v2header" }),
    },
  } as Partial<Skeleton> & { app: HTMLElement };
  s.searchHint = el("span", { class: "kbd" }, words.classicSearch);
  s.searchField = el("label", { class: "field search" }, icon("search", 18), s.search!, s.searchHint);
  s.toolright = el("div", { class: "toolright" }, s.sync!, s.lockslot!);
  s.cols = el("div", { class: "cols" }, s.side!, s.mainarea!);
  s.appbody = el("div", { class: "appbody" }, s.updateBanner!, s.cols);
  s.sideV2 = el("aside", { class: "side v2" }, s.roots!.side);
  s.v2main = el("div", { class: "v2main" });
  s.appbodyV2 = el("div", { class: "appbody v2" }, el("div", { class: "cols" }, s.sideV2, s.v2main));
  s.wbody = el(
    "div",
    { class: "wbody" },
    s.agentTap,
    s.sshLocked,
    s.stage,
    s.consent,
    s.agentPrompt,
    s.sheet,
    s.sendToServer,
    s.shareItem,
    s.confirm,
    s.toast,
    s.cover,
  );
  setChildren(app, os === "macos" ? titleBar() : null, s.wbody, s.live);
  closeNotice.addEventListener("click", () => {
    s.sshLocked!.hidden = true;
  });
  return s as Skeleton;
}

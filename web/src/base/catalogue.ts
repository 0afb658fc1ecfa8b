// The interface texts the page takes from its catalogue: dotted keys to English texts with named
// placeholders. The shell's navigation texts are a part of their own, read by `shellText` alone.

const shellPart: Readonly<Record<string, string>> = Object.freeze({
  "account.vault.v2.nav.label": "Zuzid and account",
  "account.vault.v2.nav.home": "Home",
  "account.vault.v2.nav.all_items": "All items",
  "account.vault.v2.nav.favourites": "Favourites",
  "account.vault.v2.nav.sharing": "Sharing",
  "account.vault.v2.nav.agents": "AI agents & MCP",
  "account.vault.v2.nav.terminal": "Terminal",
  "account.vault.v2.nav.devices": "Devices & browsers",
  "account.vault.v2.nav.health": "Health & audit",
  "account.vault.v2.nav.breach": "Breach monitor",
  "account.vault.v2.nav.on": "On",
  "account.vault.v2.nav.off": "Off",
  "account.vault.v2.nav.activity": "Activity",
  "account.vault.v2.nav.settings": "Settings",
  "account.vault.v2.nav.trash": "Trash",
  "account.vault.v2.group.vault": "Zuzid",
  "account.vault.v2.group.connect": "Connect",
  "account.vault.v2.group.security": "Security",
  "account.vault.v2.group.account": "Account",
  "account.vault.v2.waiting.some": "{count} waiting for you",
  "account.vault.v2.waiting.none": "Nothing is waiting for you",
  "account.vault.v2.lock.now": "Lock now",
  "account.vault.v2.account.menu": "Your account",
  "account.vault.v2.account.profile": "Profile",
  "account.vault.v2.profile.orgs_one": "1 organisation",
  "account.vault.v2.profile.orgs": "{count} organisations",
  "account.vault.v2.profile.only_personal": "Only you",
  "account.vault.v2.search.placeholder": "Search your vault — logins, keys, documents…",
});

const pagePart: Readonly<Record<string, string>> = Object.freeze({
  "account.agents.pending_title": "Waiting for you",
  "account.agents.pending_body": "{agent} asks to use items from your vault.",
  "account.agents.pending_from": "From {network}",
  "account.agents.add_to": "Add to {app}",
  "account.agents.grants_title": "What agents can use",
  "account.agents.grants_none": "No agent has access yet.",
  "account.agents.deny": "Deny",
  "account.consent.add_network": "Add this network",
  "account.consent.agent": "Agent",
  "account.consent.any_unconfirmed": "Tick the box to allow any network.",
  "account.consent.app": "App",
  "account.consent.applied": "Applied where each item allows it.",
  "account.consent.apply_all": "Apply to all selected",
  "account.consent.approve": "Approve",
  "account.consent.approved_body": "{agent} can now use what you chose.",
  "account.consent.approved_title": "Approved",
  "account.consent.ask_every": "Every time",
  "account.consent.ask_every_hint": "Your phone asks before each use.",
  "account.consent.ask_label": "Your phone",
  "account.consent.ask_locked": "This item's own setting asks before every use. Change it on the item in your vault.",
  "account.consent.ask_period": "For the approved period",
  "account.consent.ask_period_hint": "This approval covers it until it ends.",
  "account.consent.asking": "Asking your phone…",
  "account.consent.chan.browser": "Browser sign-in",
  "account.consent.chan.db": "Database",
  "account.consent.chan.http": "Web requests",
  "account.consent.chan.shell": "Terminal",
  "account.consent.chan.ssh": "SSH",
  "account.consent.channels": "Through",
  "account.consent.choose_first": "Choose at least one item.",
  "account.consent.clear": "Clear selection",
  "account.consent.conditions": "Conditions",
  "account.consent.denied_body": "Nothing was shared. You can close this page.",
  "account.consent.denied_title": "Not approved",
  "account.consent.dev_any": "Any of my devices",
  "account.consent.dev_this_computer": "Only this computer",
  "account.consent.devices": "Devices",
  "account.consent.every_use": "Ask me on my phone before every use",
  "account.consent.every_use_hint": "Your phone asks each time the agent uses an item.",
  "account.consent.expired_body": "Nothing was shared. Ask the agent to try again.",
  "account.consent.expired_title": "This request ended",
  "account.consent.filter_all": "All",
  "account.consent.filter_profile": "Profile",
  "account.consent.filter_type": "Type",
  "account.consent.filter_vault": "Zuzid",
  "account.consent.items": "What it may use",
  "account.consent.named_itself": "This app named itself. The name is not verified.",
  "account.consent.net_any": "Any network",
  "account.consent.net_any_confirm": "I understand. Allow any network.",
  "account.consent.net_any_warning": "Any network means the agent's access works from anywhere — also for someone who copied its sign-in. Choose it only for an agent that moves between networks.",
  "account.consent.net_chosen": "Networks I choose",
  "account.consent.net_chosen_hint": "IP ranges, one per line — for example 203.0.113.0/24.",
  "account.consent.net_this": "Only this network ({network})",
  "account.consent.net_this_first_use": "Only the network your agent connects from when it first uses this — we'll ask again if it changes",
  "account.consent.net_this_plain": "Only the network it asks from",
  "account.consent.network": "Network",
  "account.consent.network_yours": "Your network (this browser)",
  "account.consent.networks": "From which networks",
  "account.consent.new_network": "New network: {where}",
  "account.consent.new_network_body": "{agent} already has access from other networks. Choose what to do with this one.",
  "account.consent.new_network_first_use": "New network: wherever your agent connects from next",
  "account.consent.no_cidr": "Add at least one network, or choose another option.",
  "account.consent.no_items": "Your vault has nothing an agent can use yet.",
  "account.consent.none_match": "No items match.",
  "account.consent.nothing_allowed": "Choose what the agent may do with {title}.",
  "account.consent.page_title": "Approve an agent",
  "account.consent.perm.see": "See its name",
  "account.consent.perm.sign": "Sign with it",
  "account.consent.perm.use": "Use it",
  "account.consent.perm.write": "Update it",
  "account.consent.permissions": "It may",
  "account.consent.place": "Approximate place",
  "account.consent.replace_network": "Replace with this network",
  "account.consent.runs": "Runs",
  "account.consent.runs_hosted": "On the internet",
  "account.consent.runs_local": "On your computer",
  "account.consent.search": "Search items",
  "account.consent.select_all": "Select all in view",
  "account.consent.selected": "Selected: {count}",
  "account.consent.subtitle": "Choose what it may use, how and from where. Your phone approves it. It never sees a secret.",
  "account.consent.title": "{agent} wants to use your vault",
  "account.consent.too_many_items": "You can choose at most 1000 items at once.",
  "account.consent.unavailable.local_agent_only": "Not available to this agent: a server is used only through your own computer (terminal, SSH or database). Add the agent from the Tavlin app on your computer (AI agents → Add to …) to use Terminal and SSH.",
  "account.consent.unavailable.no_web_address": "Not available to this agent: this item has no website address. Add the site's address to the item, or use an agent on your computer.",
  "account.consent.unavailable.not_for_agents": "Agents can't use this kind of item.",
  "account.consent.unavailable.plaintext_refused": "Not available to this agent: Zuzid sends a secret only over https, and this item's address is http. Ask the site's owner to serve it over https.",
  "account.consent.waiting_ends": "The request ends after 5 minutes.",
  "account.consent.waiting_number": "Tap this number on your phone",
  "account.consent.waiting_open": "Open Tavlin Authenticator on your phone to see the request.",
  "account.consent.waiting_title": "Waiting for your phone",
  "account.consent.waiting_yes_no": "Approve on your phone",
  "account.consent.who": "Who is asking",
  "account.consent.why.hosted_client": "Only for an agent on your computer.",
  "account.consent.why.item_type": "Not for this kind of item.",
  "account.consent.why.not_offered": "Not offered for this item.",
  "account.consent.why.not_owner": "You can use this item but not change it.",
  "account.consent.why.plaintext_refused": "Zuzid sends a secret only over https; this item's address is http.",
  "account.share.bad_cidr": "{value} is not an IP range — write it like 203.0.113.0/24.",
  "account.share.bad_country": "{value} is not a two-letter country code.",
  "account.share.countries": "Countries (optional)",
  "account.share.days_7": "7 days",
  "account.share.days_30": "30 days",
  "account.share.days_90": "90 days",
  "account.share.duration": "How long",
  "account.share.until_stopped": "Until I stop it",
  "account.profiles.organisation": "Organisation",
  "account.profiles.personal": "Personal",
  "account.profiles.shared": "Shared with me",
  "account.vault.import.lands_in": "Imports into {place}.",
  "account.vault.workspace_isolation": "Personal and each organisation are separate workspaces. An item stays in the one it was made in — create a new item there instead.",
});

// One table, merged from the parts; no key is in two of them.
export const TextCatalogue: Readonly<Record<string, string>> = Object.freeze({ ...pagePart, ...shellPart });

export type TextVars = Record<string, string | null | undefined>;

function lookUp(part: Readonly<Record<string, string>>, key: string): string {
  if (!Object.hasOwn(part, key)) throw new Error(`No catalogue text for ${key}.`);
  return part[key];
}

// A placeholder of lower-case letters and "_" is filled when the variables hold that name at all
// (an own member, whatever its value); any other stays as it is.
export function fillPlaceholders(text: string, vars?: TextVars): string {
  return text.replace(/\{([a-z_]+)\}/g, (whole, name: string) =>
    vars && Object.hasOwn(vars, name) ? String(vars[name]) : whole,
  );
}

export function pageText(key: string, vars?: TextVars): string {
  return fillPlaceholders(lookUp(TextCatalogue, key), vars);
}

// The shell's rule: a placeholder of letters, digits and "_" is filled unless its variable is
// missing or null.
export function shellText(key: string, vars?: TextVars): string {
  return lookUp(shellPart, key).replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const value = vars && Object.hasOwn(vars, name) ? vars[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

// ---- Code tables: a code of Corvane's answers, or of the page, to a text ----------------------

const permissionKeys: Readonly<Record<string, string>> = {
  see: "account.consent.perm.see",
  use: "account.consent.perm.use",
  write: "account.consent.perm.write",
  sign: "account.consent.perm.sign",
};

const channelKeys: Readonly<Record<string, string>> = {
  http: "account.consent.chan.http",
  shell: "account.consent.chan.shell",
  ssh: "account.consent.chan.ssh",
  browser: "account.consent.chan.browser",
  db: "account.consent.chan.db",
};

const reasonKeys: Readonly<Record<string, string>> = {
  hosted_client: "account.consent.why.hosted_client",
  needs_bridge: "account.consent.why.hosted_client",
  item_type: "account.consent.why.item_type",
  not_owner: "account.consent.why.not_owner",
  not_offered: "account.consent.why.not_offered",
  plaintext_refused: "account.consent.why.plaintext_refused",
};

const durationKeys: Readonly<Record<string, string>> = {
  "7": "account.share.days_7",
  "30": "account.share.days_30",
  "90": "account.share.days_90",
};

const unavailableCodes = new Set(["local_agent_only", "no_web_address", "not_for_agents", "plaintext_refused"]);

const problemKeys: Readonly<Record<string, string>> = {
  no_items: "account.consent.choose_first",
  too_many_items: "account.consent.too_many_items",
  nothing_allowed: "account.consent.nothing_allowed",
  bad_cidr: "account.share.bad_cidr",
  no_cidr: "account.consent.no_cidr",
  bad_country: "account.share.bad_country",
  any_unconfirmed: "account.consent.any_unconfirmed",
};

export function permissionText(code: string): string {
  return Object.hasOwn(permissionKeys, code) ? pageText(permissionKeys[code]) : code;
}

export function channelText(code: string): string {
  return Object.hasOwn(channelKeys, code) ? pageText(channelKeys[code]) : code;
}

// Why an item is not offered: plaintext_refused always in our words; otherwise Corvane's own
// sentence wins over the reason's row.
export function refusalReasonText(reason: string | null | undefined, why?: string | null): string {
  if (reason === "plaintext_refused") return pageText(reasonKeys.plaintext_refused);
  if (typeof why === "string" && why !== "") return why;
  return pageText(reason && Object.hasOwn(reasonKeys, reason) ? reasonKeys[reason] : "account.consent.why.not_offered");
}

export function durationText(days: number | null): string {
  if (days === null) return pageText("account.share.until_stopped");
  const key = String(days);
  return Object.hasOwn(durationKeys, key) ? pageText(durationKeys[key]) : key;
}

export function unavailableText(code: string, sentence: string): string {
  return unavailableCodes.has(code) ? pageText(`account.consent.unavailable.${code}`) : sentence;
}

export function problemText(code: string, vars?: TextVars): string | null {
  return Object.hasOwn(problemKeys, code) ? pageText(problemKeys[code], vars) : null;
}

export function profileKindText(kind: string, name?: string | null): string {
  switch (kind) {
    case "device":
      return "This computer";
    case "organization":
      return name ? name : pageText("account.profiles.organisation");
    case "shared":
      return pageText("account.profiles.shared");
    default:
      return pageText("account.profiles.personal");
  }
}

// The page's own line icons on a 24 by 24 grid, each a run of self-closing SVG tags that the icon
// helper turns into elements (no markup is ever parsed by the browser). Stroked in the text
// colour with round caps and joins, never filled unless a tag says so.

export const iconSet: Readonly<Record<string, string>> = Object.freeze({
  grid: '<rect x="4" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.5"/>',
  globe: '<circle cx="12" cy="12" r="8.5"/><path d="M3.5 12h17"/><path d="M12 3.5c2.4 2.3 3.6 5.1 3.6 8.5s-1.2 6.2-3.6 8.5c-2.4-2.3-3.6-5.1-3.6-8.5s1.2-6.2 3.6-8.5z"/>',
  server: '<rect x="4" y="4" width="16" height="6.5" rx="2"/><rect x="4" y="13.5" width="16" height="6.5" rx="2"/><path d="M8 7.25h.01"/><path d="M8 16.75h.01"/>',
  code: '<path d="M9 7l-5 5 5 5"/><path d="M15 7l5 5-5 5"/><path d="M13.2 5l-2.4 14"/>',
  note: '<path d="M7 3.5h7l4 4V20a.5.5 0 0 1-.5.5h-10.5A1.5 1.5 0 0 1 5.5 19V5A1.5 1.5 0 0 1 7 3.5z"/><path d="M14 3.5V8h4"/><path d="M8.5 12.5h7"/><path d="M8.5 16h5"/>',
  idcard: '<rect x="3" y="5.5" width="18" height="13" rx="2"/><circle cx="9" cy="11" r="2"/><path d="M6.2 15.5c.6-1.3 1.6-2 2.8-2s2.2.7 2.8 2"/><path d="M14.5 10h3.5"/><path d="M14.5 13.5h2.5"/>',
  card: '<rect x="3" y="5.5" width="18" height="13" rx="2"/><path d="M3 10h18"/><path d="M7 15h3"/>',
  search: '<circle cx="11" cy="11" r="6"/><path d="M15.5 15.5L20 20"/>',
  lock: '<rect x="5" y="10.5" width="14" height="9.5" rx="2"/><path d="M8 10.5V8a4 4 0 0 1 8 0v2.5"/>',
  unlock: '<rect x="5" y="10.5" width="14" height="9.5" rx="2"/><path d="M8 10.5V8a4 4 0 0 1 7.6-1.7"/>',
  copy: '<rect x="8.5" y="8.5" width="11" height="11" rx="2"/><path d="M15.5 8.5V6a1.5 1.5 0 0 0-1.5-1.5H6A1.5 1.5 0 0 0 4.5 6v8A1.5 1.5 0 0 0 6 15.5h2.5"/>',
  star: '<path d="M12 4l2.4 5 5.4.7-4 3.7 1 5.4L12 16.2l-4.8 2.6 1-5.4-4-3.7 5.4-.7z"/>',
  starFilled: '<path d="M12 4l2.4 5 5.4.7-4 3.7 1 5.4L12 16.2l-4.8 2.6 1-5.4-4-3.7 5.4-.7z" fill="currentColor"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  wand: '<path d="M5 19L15.5 8.5"/><path d="M14 5l.6 1.4L16 7l-1.4.6L14 9l-.6-1.4L12 7l1.4-.6z"/><path d="M18.5 11l.4 1 1.1.5-1.1.4-.4 1.1-.5-1.1-1-.4 1-.5z"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M12 3.5v2.2"/><path d="M12 18.3v2.2"/><path d="M3.5 12h2.2"/><path d="M18.3 12h2.2"/><path d="M6 6l1.6 1.6"/><path d="M16.4 16.4L18 18"/><path d="M6 18l1.6-1.6"/><path d="M16.4 7.6L18 6"/>',
  download: '<path d="M12 4v11"/><path d="M7.5 10.5L12 15l4.5-4.5"/><path d="M5 19.5h14"/>',
  refresh: '<path d="M19 12a7 7 0 1 1-2.05-4.95"/><path d="M19 4.5v4h-4"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  x: '<path d="M6.5 6.5l11 11"/><path d="M17.5 6.5l-11 11"/>',
  alert: '<path d="M12 4.5L20.5 19h-17z"/><path d="M12 10v4"/><path d="M12 16.8h.01"/>',
  repeat: '<path d="M5 11V9.5A2.5 2.5 0 0 1 7.5 7H18"/><path d="M15.5 4.5L18 7l-2.5 2.5"/><path d="M19 13v1.5a2.5 2.5 0 0 1-2.5 2.5H6"/><path d="M8.5 19.5L6 17l2.5-2.5"/>',
  help: '<circle cx="12" cy="12" r="8.5"/><path d="M9.7 9.5a2.4 2.4 0 0 1 4.6.9c0 1.6-2.3 2-2.3 3.6"/><path d="M12 16.8h.01"/>',
  shieldCheck: '<path d="M12 3.5l7 2.8v5c0 4.4-3 7.8-7 9.2-4-1.4-7-4.8-7-9.2v-5z"/><path d="M8.8 12.2l2.2 2.2 4.2-4.4"/>',
  phone: '<rect x="7" y="3" width="10" height="18" rx="2.5"/><path d="M11 17.5h2"/>',
  share: '<circle cx="17" cy="6" r="2.5"/><circle cx="7" cy="12" r="2.5"/><circle cx="17" cy="18" r="2.5"/><path d="M9.2 10.8l5.6-3.4"/><path d="M9.2 13.2l5.6 3.4"/>',
  users: '<circle cx="9" cy="9" r="3"/><path d="M3.5 19c.7-3 2.8-4.5 5.5-4.5s4.8 1.5 5.5 4.5"/><path d="M15 6.2a3 3 0 0 1 0 5.6"/><path d="M17 14.8c1.8.5 3 1.9 3.5 4.2"/>',
  layers: '<path d="M12 4l8.5 4.5L12 13 3.5 8.5z"/><path d="M3.5 12.5L12 17l8.5-4.5"/><path d="M3.5 16.5L12 21l8.5-4.5"/>',
  external: '<path d="M13.5 4.5H19.5V10.5"/><path d="M19.5 4.5L11 13"/><path d="M17 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-10A1.5 1.5 0 0 1 4 18.5v-10A1.5 1.5 0 0 1 5.5 7H10"/>',
  building: '<rect x="5" y="3.5" width="14" height="17" rx="1.5"/><path d="M9 7.5h.01"/><path d="M15 7.5h.01"/><path d="M9 11.5h.01"/><path d="M15 11.5h.01"/><path d="M10 20.5v-4h4v4"/>',
  user: '<circle cx="12" cy="8.5" r="3.5"/><path d="M5 20c.9-3.6 3.6-5.5 7-5.5s6.1 1.9 7 5.5"/>',
  info: '<circle cx="12" cy="12" r="8.5"/><path d="M12 11v5"/><path d="M12 7.8h.01"/>',
  eye: '<path d="M2.5 12c2.2-4.2 5.4-6.5 9.5-6.5s7.3 2.3 9.5 6.5c-2.2 4.2-5.4 6.5-9.5 6.5s-7.3-2.3-9.5-6.5z"/><circle cx="12" cy="12" r="3"/>',
  eyeOff: '<path d="M4 4l16 16"/><path d="M9.9 5.8c.7-.2 1.4-.3 2.1-.3 4.1 0 7.3 2.3 9.5 6.5-.7 1.3-1.5 2.4-2.4 3.3"/><path d="M6.6 7.2C4.9 8.3 3.5 9.9 2.5 12c2.2 4.2 5.4 6.5 9.5 6.5 1.5 0 2.9-.3 4.1-.9"/><path d="M9.9 10a3 3 0 0 0 4.2 4.1"/>',
  key: '<circle cx="8" cy="15" r="4"/><path d="M10.8 12.2L19 4"/><path d="M16 7l2.5 2.5"/><path d="M14 9l1.8 1.8"/>',
  power: '<path d="M12 3.5V12"/><path d="M7.2 6.3a7.5 7.5 0 1 0 9.6 0"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  wrench: '<path d="M14.5 4.2a4.5 4.5 0 0 0-4.6 6L4.5 15.6a2 2 0 0 0 2.9 2.9l5.4-5.4a4.5 4.5 0 0 0 6-4.6l-2.7 2.7-2.6-.5-.5-2.6z"/>',
  fingerprint: '<path d="M6.5 9.5a6 6 0 0 1 11 1.5c.3 2.5.2 5-.4 7.5"/><path d="M9 12a3 3 0 0 1 6 0c0 3-.5 5.6-1.5 8"/><path d="M12 12c0 3.2-.7 6-2 8.5"/><path d="M5.5 13c0 2-.4 3.8-1 5.2"/><path d="M8 4.8A8.5 8.5 0 0 1 19.8 9"/>',
  chevronLeft: '<path d="M14.5 6l-6 6 6 6"/>',
  laptop: '<rect x="5" y="5" width="14" height="10" rx="1.5"/><path d="M3 19h18"/>',
  plus: '<path d="M12 5v14"/><path d="M5 12h14"/>',
  pencil: '<path d="M15.5 4.5l4 4L9 19l-5 1 1-5z"/><path d="M13.5 6.5l4 4"/>',
  trash: '<path d="M4.5 7h15"/><path d="M9.5 7V4.5h5V7"/><path d="M6.5 7l1 12.5a1.5 1.5 0 0 0 1.5 1.5h6a1.5 1.5 0 0 0 1.5-1.5l1-12.5"/><path d="M10 11v6"/><path d="M14 11v6"/>',
  house: '<path d="M4 11l8-6.5 8 6.5"/><path d="M6 9.5V19.5h12V9.5"/><path d="M10 19.5v-5h4v5"/>',
  bot: '<rect x="5" y="8" width="14" height="11" rx="3"/><path d="M12 4.5V8"/><circle cx="12" cy="4" r=".5"/><path d="M9.5 13h.01"/><path d="M14.5 13h.01"/><path d="M3 12.5v2.5"/><path d="M21 12.5v2.5"/>',
  upload: '<path d="M12 15V4"/><path d="M7.5 8.5L12 4l4.5 4.5"/><path d="M5 19.5h14"/>',
});

// The new layout's navigation glyphs: their own drawings, keyed by what they stand for.
export const navIcons: Readonly<Record<string, string>> = Object.freeze({
  home: iconSet.house,
  all: iconSet.layers,
  favourites: iconSet.star,
  recent: '<path d="M3 12h4l3-7 4 14 3-7h4"/>',
  activity: '<path d="M3 12h4l3-7 4 14 3-7h4"/>',
  documents: '<path d="M6.5 3.5h7l4 4V19a1.5 1.5 0 0 1-1.5 1.5h-9.5A1.5 1.5 0 0 1 5 19V5a1.5 1.5 0 0 1 1.5-1.5z"/><path d="M13.5 3.5V8h4"/><circle cx="15.5" cy="16" r="2.5"/>',
  document: '<path d="M6.5 3.5h7l4 4V19a1.5 1.5 0 0 1-1.5 1.5h-9.5A1.5 1.5 0 0 1 5 19V5a1.5 1.5 0 0 1 1.5-1.5z"/><path d="M13.5 3.5V8h4"/><circle cx="15.5" cy="16" r="2.5"/>',
  sharing: iconSet.share,
  agents: '<rect x="4" y="7.5" width="16" height="12" rx="3.5"/><path d="M12 3.5v4"/><path d="M9 13v1.5"/><path d="M15 13v1.5"/><path d="M2 12.5v3"/><path d="M22 12.5v3"/>',
  devices: iconSet.laptop,
  health: '<path d="M12 20s-7.5-4.6-7.5-10a4.2 4.2 0 0 1 7.5-2.6A4.2 4.2 0 0 1 19.5 10c0 5.4-7.5 10-7.5 10z"/><path d="M7 12h2.5l1.5-2.5 2 4 1.5-1.5H17"/>',
  breach: '<circle cx="12" cy="12" r="8.5"/><circle cx="12" cy="12" r="4.5"/><path d="M12 12l6-6"/><circle cx="12" cy="12" r=".5"/>',
  security: iconSet.shieldCheck,
  accounts: '<path d="M4 20.5h16"/><path d="M6 20.5V6.5l6-3 6 3v14"/><path d="M9.5 9h.01"/><path d="M14.5 9h.01"/><path d="M9.5 13h.01"/><path d="M14.5 13h.01"/><path d="M11 20.5v-3.5h2v3.5"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.6 1.6 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.6 1.6 0 0 0-2.7 1.1V21a2 2 0 1 1-4 0v-.1a1.6 1.6 0 0 0-2.7-1.1l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1A1.6 1.6 0 0 0 3.6 15H3a2 2 0 1 1 0-4h.1a1.6 1.6 0 0 0 1.1-2.7l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1A1.6 1.6 0 0 0 9.7 4.4V3a2 2 0 1 1 4 0v.1a1.6 1.6 0 0 0 2.7 1.1l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.6 1.6 0 0 0 1.1 2.7H21a2 2 0 1 1 0 4h-.1a1.6 1.6 0 0 0-1.5 1.3z"/>',
  trash: iconSet.trash,
  terminal: '<rect x="3.5" y="4.5" width="17" height="15" rx="2.5"/><path d="M7.5 9.5l3 2.5-3 2.5"/><path d="M12.5 15h4"/>',
  login: iconSet.globe,
  server: iconSet.server,
  api_secret: '<path d="M8 4.5c-1.7 0-2.5.8-2.5 2.5v2.3c0 1.2-.6 2-1.8 2.2 1.2.2 1.8 1 1.8 2.2V17c0 1.7.8 2.5 2.5 2.5"/><path d="M16 4.5c1.7 0 2.5.8 2.5 2.5v2.3c0 1.2.6 2 1.8 2.2-1.2.2-1.8 1-1.8 2.2V17c0 1.7-.8 2.5-2.5 2.5"/>',
  secure_note: iconSet.note,
  signing_key: '<circle cx="8" cy="15" r="4"/><path d="M10.8 12.2L19 4"/><path d="M16 7l2.5 2.5"/>',
  identity: iconSet.idcard,
  payment_card: iconSet.card,
  key: '<rect x="3.5" y="3.5" width="17" height="17" rx="3"/><circle cx="10" cy="14" r="2.5"/><path d="M11.8 12.2L16.5 7.5"/><path d="M14.5 9.5l1.5 1.5"/>',
});

export const navIconFallback = "signing_key";

const itemIcons: Readonly<Record<string, string>> = {
  login: "globe",
  server: "server",
  api_secret: "code",
  secure_note: "note",
  signing_key: "key",
  identity: "idcard",
  payment_card: "card",
  key: "key",
  document: "note",
};

export function itemTypeIcon(kind: string): string {
  return Object.hasOwn(itemIcons, kind) ? itemIcons[kind] : "key";
}

const profileIcons: Readonly<Record<string, string>> = { personal: "user", organization: "building", shared: "users", all: "layers" };

export function profileKindIcon(kind: string): string {
  return Object.hasOwn(profileIcons, kind) ? profileIcons[kind] : "user";
}

// The product mark for each colour scheme, drawn on a 1024 grid: a gradient shield with a cyan key.
function mark(from: string, to: string, middle: string, cyan: string, id: string): string {
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024">` +
    `<defs><linearGradient id="${id}" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="${from}"/><stop offset=".5" stop-color="${middle}"/><stop offset="1" stop-color="${to}"/>` +
    `</linearGradient></defs>` +
    `<rect x="64" y="64" width="896" height="896" rx="224" fill="url(#${id})"/>` +
    `<circle cx="420" cy="580" r="150" fill="none" stroke="${cyan}" stroke-width="72"/>` +
    `<path d="M526 474L760 240M680 320l70 70M610 390l56 56" fill="none" stroke="${cyan}" stroke-width="72" stroke-linecap="round"/>` +
    `</svg>`
  );
}

const svgUrl = (svg: string) => `data:image/svg+xml,${encodeURIComponent(svg)}`;

export const markLight = svgUrl(mark("#914CB2", "#E61492", "#C443AC", "#1883B1", "l"));
export const markDark = svgUrl(mark("#AC78C5", "#EF48AC", "#CF66BB", "#27AAE2", "d"));

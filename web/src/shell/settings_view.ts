// The Settings view and the account menu's disconnect, one module loaded when either is first
// asked for.
export { settingsFrame } from "../settings/frame";
export { askDisconnect } from "../settings/account";

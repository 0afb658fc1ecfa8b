// The built-in origins of the maker's hosts, from the build's settings file (the JSON file that
// the "@page-settings" alias of vite.config.ts names), checked once when the page loads.
import settings from "@page-settings";

export interface Origins {
  console: string;
  api: string;
  accountHost: string;
  feed: string;
}

function origin(name: keyof Origins): string {
  const value = (settings as Record<string, unknown>)[name];
  if (typeof value !== "string" || new URL(value).origin !== value) throw new Error(`The page's setting ${name} is not an origin.`);
  return value;
}

export const origins: Readonly<Origins> = Object.freeze({
  console: origin("console"),
  api: origin("api"),
  accountHost: origin("accountHost"),
  feed: origin("feed"),
});

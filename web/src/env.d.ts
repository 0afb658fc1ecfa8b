declare module "@page-settings" {
  const settings: Record<string, unknown>;
  export default settings;
}

declare module "virtual:countries" {
  const countries: Array<{ code: string; name: string }>;
  export default countries;
}

declare module "@page-settings" {
  const settings: Record<string, unknown>;
  export default settings;
}

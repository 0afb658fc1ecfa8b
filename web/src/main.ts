import "./style.css";
import { nativeClient, platformTarget } from "./base/native";
import { startPage } from "./shell/page";
import { sayError } from "./base/wording";

// Outside the desktop app there is no shell: nothing is drawn and the reason is thrown.
const native = nativeClient();

// A note for whoever reads the log later (a desktop test waits for the "page ready" one); a note
// that cannot be written never disturbs the page.
const note = (line: string) => void native.diagLog(line).catch(() => undefined);

async function main(): Promise<void> {
  const platform = await platformTarget(window.tavlinShell!);
  await startPage(document, native, platform);
  note(`page ready ${platform.target}`);
}

main().catch((failure) => note(`page start failed: ${sayError(failure)}`));

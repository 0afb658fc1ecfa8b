import "./style.css";
import { nativeClient, platformTarget } from "./base/native";
import { startPage, startReads } from "./shell/page";
import { sayError } from "./base/wording";

// Outside the desktop app there is no shell: nothing is drawn and the reason is thrown.
const native = nativeClient();

// A note for whoever reads the log later (a desktop test waits for the "page ready" one); a note
// that cannot be written never disturbs the page.
const note = (line: string) => void native.diagLog(line).catch(() => undefined);

async function main(): Promise<void> {
  const asked = platformTarget(window.tavlinShell!);
  // The first screen's reads go to the core with the platform's, not after its answer.
  const reads = startReads(native);
  const platform = await asked;
  await startPage(document, native, platform, { reads });
  note(`page ready ${platform.target}`);
}

main().catch((failure) => note(`page start failed: ${sayError(failure)}`));

// What the declarations let through and what they refuse; tsc fails on an unused expectation.
import {
  PrintAgent, PrintAgentError, webStorage, newClientRef, localAccessPermission,
  type ConnectState, type JobRecord, type Settled, type TokenStore,
} from 'norva-print-agent-client';

const memory: TokenStore = { get: async () => null, set: async () => {}, remove: () => {} };
const agent = new PrintAgent({ url: 'http://127.0.0.1:12998', minVersion: '0.1.3', tokenStore: memory });
new PrintAgent({ tokenStore: webStorage(sessionStorage, 'my-key') });
// @ts-expect-error the store needs remove()
new PrintAgent({ tokenStore: { get: () => null, set: () => {} } });

export async function flow(signal: AbortSignal): Promise<string> {
  const state: ConnectState = await agent.connect({ mayAsk: false, signal });
  // @ts-expect-error only some states carry a version
  state.version;
  if (state.state === 'outdated') return `${state.version} < ${state.minVersion}`;
  if (state.state === 'blocked') return `${state.lang}: ${state.hint}`;
  // @ts-expect-error not a state
  if (state.state === 'paired') return '';

  try {
    await agent.pair({ appName: 'OMS', lang: 'uk', signal });
  } catch (error) {
    if (error instanceof PrintAgentError && error.code === 'busy') return String(error.retryAfterMs);
    // @ts-expect-error not an error code
    if (error instanceof PrintAgentError && error.code === 'denied') return '';
  }
  // @ts-expect-error appName is required
  await agent.pair({ lang: 'pl' });

  const printers = await agent.printers({ signal });
  const defaults: boolean[] = printers.map((p) => p.is_default);
  const readiness = (await agent.printersStatus()).map((p) => p.readiness);
  // @ts-expect-error readiness is one of four words
  readiness.includes('offline');

  const job = await agent.print({ profile: 'label_cdek', type: 'zpl', data: '^XA^XZ', clientRef: newClientRef(), signal });
  await agent.print({ profile: 'receipt_a4', type: 'pdf', data: new Uint8Array([37, 80, 68, 70]) });
  await agent.print({ profile: 'receipt_a4', type: 'pdf', data: { base64: 'JVBERg==' }, retries: 0, timeoutMs: 5000 });
  // @ts-expect-error data is required
  await agent.print({ profile: 'label_cdek', type: 'zpl' });
  // @ts-expect-error a number is no document
  await agent.print({ profile: 'label_cdek', type: 'zpl', data: 42 });

  const end: Settled = await job.settled({ timeoutMs: 30_000, signal });
  if (end.outcome === 'failed') return end.message;
  if (end.outcome === 'printed') return end.job.printer;
  // @ts-expect-error an unknown outcome may have no record
  end.job.state;
  const again = await agent.findJob(job.clientRef);
  const records: JobRecord[] = await agent.jobs({ clientRef: job.clientRef });
  const permission: 'granted' | 'denied' | 'prompt' | 'none' = await localAccessPermission();
  return `${defaults.length} ${again?.record?.state} ${records[0]?.cups_job_id} ${permission}`;
}

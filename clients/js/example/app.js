// @ts-check
import { PrintAgent, PrintAgentError } from 'norva-print-agent-client';

const agent = new PrintAgent({ minVersion: '0.1.3' });
const $ = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));
const LAST_REF = 'example-last-client-ref';

/** @param {import('norva-print-agent-client').ConnectState} s */
function describe(s) {
  switch (s.state) {
    case 'ready': return `Connected to Print Agent ${s.version}.`;
    case 'not_paired': return 'Print Agent is running. Pair this site to print.';
    case 'blocked': return s.hint;
    case 'prompt': return 'Press "Connect": the browser will ask whether this site may reach Print Agent. Allow it.';
    case 'not_running': return 'Print Agent is not running on this computer. Start it, then press "Connect".';
    case 'outdated': return `Print Agent ${s.version} is too old for this site: install ${s.minVersion} or newer.`;
    case 'origin_refused': return 'Print Agent does not accept pages of this site.';
  }
}

/** @param {string} text @param {string} kind */
function say(text, kind) {
  $('status').textContent = text;
  $('status').dataset.kind = kind;
}

async function connect(mayAsk = true) {
  const state = await agent.connect({ mayAsk });
  say(describe(state), state.state);
  $('pair').hidden = state.state !== 'not_paired';
  /** @type {HTMLButtonElement} */ ($('print')).disabled = state.state !== 'ready';
  if (state.state === 'ready') await showPrinters();
  return state;
}

async function showPrinters() {
  const rows = (await agent.printersStatus()).map((p) => {
    const row = document.createElement('li');
    row.textContent = `${p.name}: ${p.readiness}${p.state_message ? ` (${p.state_message})` : ''}`;
    row.dataset.readiness = p.readiness;
    return row;
  });
  $('printers').replaceChildren(...rows);
}

/**
 * Shows how a job ended, as the agent reports it.
 * @param {import('norva-print-agent-client').PrintJob} job
 * @param {HTMLElement} line
 */
async function follow(job, line) {
  line.textContent = `${job.clientRef}: queued, waiting for the printer…`;
  const end = await job.settled({ timeoutMs: 120_000 });
  line.dataset.outcome = end.outcome;
  if (end.outcome === 'printed') line.textContent = `${job.clientRef}: printed on ${end.job.printer}`;
  else if (end.outcome === 'failed') line.textContent = `${job.clientRef}: failed: ${end.message}`;
  else line.textContent = `${job.clientRef}: not known yet (${end.job?.state ?? 'no record'})`;
}

function jobLine() {
  const line = document.createElement('li');
  $('jobs').prepend(line);
  return line;
}

$('connect').addEventListener('click', () => connect());

$('pair').addEventListener('click', async () => {
  say('Answer the question in Print Agent\'s window…', 'wait');
  try {
    await agent.pair({ appName: 'Example OMS', lang: 'en' });
  } catch (error) {
    if (!(error instanceof PrintAgentError)) throw error;
    if (error.code === 'busy') say(`Another pairing is open: try again in ${(error.retryAfterMs ?? 10000) / 1000} s.`, 'error');
    else say(error.code === 'refused' ? 'Pairing was refused.' : error.message, 'error');
    return;
  }
  await connect();
});

$('print').addEventListener('click', async () => {
  // One reference names one print: each press, a reprint too, is a new print with a new one.
  const clientRef = `order-1042-print-${Date.now()}`;
  sessionStorage.setItem(LAST_REF, clientRef);
  const line = jobLine();
  line.textContent = `${clientRef}: sending…`;
  try {
    const job = await agent.print({
      profile: 'label_cdek', type: 'zpl', data: '^XA^FO50,50^A0N,40,40^FDOrder 1042^FS^XZ', clientRef,
    });
    await follow(job, line);
  } catch (error) {
    line.dataset.outcome = 'error';
    line.textContent = `${clientRef}: ${error instanceof Error ? error.message : String(error)}`;
    if (error instanceof PrintAgentError && error.code === 'not_paired') await connect();
  }
});

// At load no question from the browser (that needs a click); after a reload, what became of the last job.
const state = await connect(false);
const last = sessionStorage.getItem(LAST_REF);
if (state.state === 'ready' && last) {
  const job = await agent.findJob(last);
  if (job) await follow(job, jobLine());
}

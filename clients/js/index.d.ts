/** The browser's answer to "may this page reach 127.0.0.1"; "none" where no such gate applies. */
export type LocalAccessPermission = 'granted' | 'denied' | 'prompt' | 'none';

/** What connect() found. */
export type ConnectState =
  /** Paired: printers(), print() and the rest work. */
  | { state: 'ready'; version: string }
  /** The agent runs; pair() first. */
  | { state: 'not_paired'; version: string }
  /** The browser refuses this page's calls to this computer. `hint` tells the user what to do, in `lang`. */
  | { state: 'blocked'; hint: string; lang: 'en' | 'pl' | 'uk' }
  /** The browser would ask the user first (only from connect({ mayAsk: false })): show a button. */
  | { state: 'prompt' }
  /** Nothing answers at the agent's address. */
  | { state: 'not_running' }
  /** The agent's version is older than `minVersion`. */
  | { state: 'outdated'; version: string; minVersion: string }
  /** The agent runs but does not answer pages of this origin (its CORS rule). */
  | { state: 'origin_refused' };

export type PrintAgentErrorCode =
  /** No token, or the agent no longer accepts it (the stored token is dropped): pair() again. */
  | 'not_paired'
  /** The browser's local-network permission is denied; the message says what the user can do. */
  | 'blocked'
  | 'origin_refused'
  | 'not_running'
  /** The connection broke before the whole answer arrived. */
  | 'no_answer'
  /** No answer within the time limit (for pair(): nobody answered the agent's question in 60 s). */
  | 'timeout'
  /** The user refused the pairing (or a newer pairing request replaced it). */
  | 'refused'
  /** Another pairing began less than 10 s ago: try again after `retryAfterMs`. */
  | 'busy'
  /** The agent refused the request; the message is the agent's text. */
  | 'rejected'
  /** The agent failed (HTTP 5xx); the message is the agent's text. */
  | 'agent_error';

export class PrintAgentError extends Error {
  readonly name: 'PrintAgentError';
  readonly code: PrintAgentErrorCode;
  /** busy: how long to wait before pairing again. */
  readonly retryAfterMs?: number;
  /** The agent's HTTP status, when it answered. */
  readonly status?: number;
  /** print(): the job's client_ref, to look it up with findJob() later. */
  readonly clientRef?: string;
  /** print(): false when the agent is known to have no such job; absent when that is not known. */
  readonly queued?: false;
  readonly cause?: unknown;
}

/** Where the pairing token is kept. The default is localStorage under "print_agent_token". */
export interface TokenStore {
  get(): string | null | Promise<string | null>;
  set(token: string): void | Promise<void>;
  remove(): void | Promise<void>;
}

export interface PrintAgentOptions {
  /** Default "http://127.0.0.1:12998". */
  url?: string;
  /** connect() answers "outdated" for an older agent, e.g. "0.1.3". */
  minVersion?: string;
  tokenStore?: TokenStore;
  /** The Web Lock and BroadcastChannel through which this site's tabs pair once. */
  lockName?: string;
}

export interface CallOptions {
  signal?: AbortSignal;
}

/** GET /printers, as the agent answers it. */
export interface Printer {
  name: string;
  is_default: boolean;
}

/** GET /printers/status, as the agent answers it. */
export interface PrinterStatus {
  name: string;
  state: 'idle' | 'printing' | 'stopped';
  accepting_jobs: boolean;
  state_reasons: string[];
  state_message: string;
  readiness: 'ready' | 'busy' | 'attention' | 'stopped';
}

export type JobState =
  | 'queued' | 'sent' | 'pending' | 'held' | 'processing' | 'stopped'
  | 'completed' | 'canceled' | 'aborted' | 'failed' | 'unknown';

/** GET /jobs, as the agent answers it. Times are RFC 3339 in UTC. */
export interface JobRecord {
  id: number;
  source: 'local' | 'cloud';
  cloud_job_id: string | null;
  profile: string;
  printer: string;
  format: string;
  size: number | null;
  client_ref: string | null;
  queued_at: string;
  sent_at: string | null;
  ended_at: string | null;
  cups_job_id: number | null;
  state: JobState;
  reason: string;
  message: string;
}

/** Text (sent as UTF-8), bytes, a Blob, or a document already in Base64. */
export type PrintData = string | ArrayBuffer | ArrayBufferView | Blob | { base64: string };

export interface PrintRequest extends CallOptions {
  /** The print profile, e.g. "label_cdek"; the user maps it to a printer in the agent. */
  profile: string;
  /** "pdf", or a raw printer language such as "zpl" that goes to the printer unchanged. */
  type: 'pdf' | 'zpl' | (string & {});
  data: PrintData;
  /**
   * This print's own reference (at most 256 bytes); a random one when left out. One reference
   * names one print: a reprint is a new print with a new reference.
   */
  clientRef?: string;
  /** How often a request whose answer was lost may be sent again (default 2). */
  retries?: number;
  /** How long each attempt waits for the agent's answer (default 30000). */
  timeoutMs?: number;
}

export type Settled =
  | { outcome: 'printed'; job: JobRecord }
  | { outcome: 'failed'; job: JobRecord; message: string }
  | { outcome: 'unknown'; job: JobRecord | null };

export interface SettledOptions extends CallOptions {
  /** Default 60000. */
  timeoutMs?: number;
  /** Default 1000. */
  intervalMs?: number;
}

/** Made by print() and findJob(). */
export class PrintJob {
  private constructor();
  readonly clientRef: string;
  /** The agent's record as last seen, or null before the first look. */
  readonly record: JobRecord | null;
  /** Looks again; null while the agent has no record of it. */
  refresh(options?: CallOptions): Promise<JobRecord | null>;
  /** "printed" only once the agent reports the job completed. */
  settled(options?: SettledOptions): Promise<Settled>;
}

export class PrintAgent {
  constructor(options?: PrintAgentOptions);
  readonly url: string;
  readonly minVersion?: string;
  readonly lockName: string;
  /** CallOptions it from a user's click; with mayAsk false (at page load) it answers "prompt" instead of letting the browser ask. */
  connect(options?: CallOptions & { mayAsk?: boolean }): Promise<ConnectState>;
  /** The agent asks the user; resolves once allowed and the token is stored. Other tabs of the site wait and share the outcome. */
  pair(options: CallOptions & { appName: string; lang?: string | null }): Promise<void>;
  /** Drops the stored token. */
  forget(): Promise<void>;
  printers(options?: CallOptions): Promise<Printer[]>;
  printersStatus(options?: CallOptions): Promise<PrinterStatus[]>;
  /** The agent's records (newest first, the last 200 at most), only those with clientRef when given. */
  jobs(options?: CallOptions & { clientRef?: string }): Promise<JobRecord[]>;
  /** The newest job sent with clientRef, e.g. after a reload; null when the agent has none. */
  findJob(clientRef: string, options?: CallOptions): Promise<PrintJob | null>;
  /** Resolves once the agent has queued the job (not printed it: see PrintJob.settled()). */
  print(request: PrintRequest): Promise<PrintJob>;
}

/** A token store on localStorage, sessionStorage or any Web Storage object. */
export function webStorage(storage: Storage, key?: string): TokenStore;
export function localAccessPermission(): Promise<LocalAccessPermission>;
/** A random client_ref (a UUID where the browser has crypto.randomUUID). */
export function newClientRef(): string;

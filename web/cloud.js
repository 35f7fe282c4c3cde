// The settings window's cloud link: a badge beside the pairing, a line under it and "Check now".
// index.js starts it once with the page's language and hands it each status it reads.
'use strict';

const CLOUD_STATES = ['connected', 'not_paired', 'token_refused', 'unreachable', 'outdated', 'unexpected_answer'];
// Causes of no answer that have words of their own; any other is told in the agent's words.
const CLOUD_CAUSES = ['refused', 'no_network', 'timed_out', 'certificate', 'name_not_found'];
// States whose line says when the agent tries again.
const RETRYING = ['unreachable', 'token_refused', 'unexpected_answer'];
// After "Check now" the poll is followed this often, for at most the poll's own 30 s limit and a
// little more.
const CHECK_FOLLOW_MS = 500;
const CHECK_FOLLOW_TIMES = 80;

let cloudLang = 'en';
let cloudStatus = null;  // as last read; null: unknown, nothing shown
let checkingCloud = false;  // a "Check now" is being followed

const tc = (key, values) => translateCloud(key, cloudLang, values);
const cloudElement = (id) => document.getElementById(id);

// Today's times as the clock shows them; older ones with their date.
function when(iso) {
  const time = new Date(iso);
  return time.toDateString() === new Date().toDateString()
    ? time.toLocaleTimeString(cloudLang) : time.toLocaleString(cloudLang);
}

// The cause once, in words, where the agent could name it; else the status or the client's words.
function cloudWhy(status) {
  if (CLOUD_CAUSES.includes(status.cause)) return tc(`cause_${status.cause}`);
  return status.reason ?? '';
}

function cloudDetail(status) {
  const text = tc(`detail_${status.state}`, {
    since: when(status.since), time: status.last_answer ? when(status.last_answer) : '', why: cloudWhy(status),
    count: status.jobs_today ?? 0,
  });
  // While a poll runs there is no next one yet.
  if (!status.next_try) return text;
  if (status.state === 'outdated') return `${text} ${tc('next_check', { next: when(status.next_try) })}`;
  if (RETRYING.includes(status.state)) return `${text} ${tc('next_try', { next: when(status.next_try) })}`;
  return text;
}

// A status as get_cloud_status gives it; null (or a state this page doesn't know): nothing shown.
function showCloud(status) {
  const known = status !== null && CLOUD_STATES.includes(status.state);
  cloudStatus = known ? status : null;
  const badge = cloudElement('cloud-status');
  badge.hidden = !known;
  cloudElement('cloud-section').hidden = !known;
  if (!known) return;
  badge.textContent = tc(`cloud_${status.state}`);
  badge.className = `status-badge-cloud ${status.state}`;
  cloudElement('cloud-detail').textContent = cloudDetail(status);
  const button = cloudElement('cloud-check-btn');
  const busy = checkingCloud || status.checking === true;
  button.hidden = status.state === 'not_paired';
  button.disabled = busy;
  button.textContent = tc(busy ? 'cloud_checking' : 'cloud_check');
}

// Ends the agent's wait so that it asks the OMS now, then follows that poll to its answer.
async function checkCloudNow() {
  if (checkingCloud) return;
  checkingCloud = true;
  if (cloudStatus) showCloud(cloudStatus);
  try {
    let status = await invokeCommand('check_cloud_now');
    showCloud(status);
    for (let i = 0; status.checking && i < CHECK_FOLLOW_TIMES; i += 1) {
      await new Promise((resolve) => { setTimeout(resolve, CHECK_FOLLOW_MS); });
      status = await invokeCommand('get_cloud_status');
      showCloud(status);
    }
  } catch (error) {
    console.error('Cloud check failed:', error);
  } finally {
    checkingCloud = false;
    if (cloudStatus) showCloud(cloudStatus);
  }
}

function startCloud(lang) {
  cloudLang = lang;
  cloudElement('cloud-check-btn').addEventListener('click', checkCloudNow);
}

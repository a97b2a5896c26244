// Small shared functions of the console. No state.

const TarsenUtil = (() => {
  const activeWords = new Set(['active', 'success', 'ready', 'prepared', 'checked', 'inited']);
  const pendingWords = new Set(['running', 'installing', 'preparing', 'checking', 'initing',
    'pending']);
  const errorWords = new Set(['failed', 'check_failed', 'init_failed', 'install_failed',
    'prepare_failed', 'destroy_failed', 'error']);

  // The badge colour family of a status word.
  function badgeStatus(status) {
    const s = String(status ?? '').toLowerCase();
    if (activeWords.has(s)) return 'active';
    if (pendingWords.has(s)) return 'pending';
    if (errorWords.has(s)) return 'error';
    return 'inactive';
  }

  function formatBytes(value) {
    let n = Number(value);
    if (!Number.isFinite(n) || n <= 0) return '-';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let unit = 0;
    while (n >= 1024 && unit < units.length - 1) {
      n /= 1024;
      unit++;
    }
    return (unit === 0 ? String(Math.round(n)) : n.toFixed(2)) + units[unit];
  }

  function parseJSON(value, fallback = {}) {
    if (value === undefined || value === null || value === '') return fallback;
    if (typeof value === 'object') return value;
    try {
      return JSON.parse(String(value));
    } catch {
      return fallback;
    }
  }

  function escapeRegExp(text) {
    return String(text ?? '').replace(/[|\\{}()[\]^$+*?.]/g, '\\$&');
  }

  // The label of a task type, in the given dictionary.
  function operationLabel(type, t) {
    const kind = String(type ?? '');
    switch (kind) {
      case 'prepare-cluster': return t.prepareCluster;
      case 'remove-cluster': return `${t.remove} ${t.clusterManagement}`;
      case 'destroy-cluster': return t.destroyCluster;
      case 'init-cluster': return t.initCluster;
      case 'add-nodes': return t.addNodes;
      case 'test-maintenance-ssh':
      case 'test-node-ssh': return t.testConnectivity;
      case 'check-nodes': return t.environmentCheck;
      case 'init-nodes': return t.initNode;
      case 'delete-node': return t.deleteNode;
      case 'install-image-service': return t.imageServiceInstall;
      case 'copy-image': return t.copyImage;
      default:
        if (kind.startsWith('activate-')) return `${t.activate} ${kind.slice('activate-'.length)}`;
        return kind || '-';
    }
  }

  // Reads local storage; a browser that refuses storage reads as empty.
  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  }
  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // Private modes may refuse storage; the console keeps working without.
    }
  }

  // Puts text on the clipboard; a page served over plain HTTP from another
  // host has no clipboard API, and copies through a selection instead.
  async function copyText(text) {
    const value = String(text ?? '');
    if (window.isSecureContext && navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(value);
      return;
    }
    const area = document.createElement('textarea');
    area.value = value;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    try {
      if (!document.execCommand('copy')) throw new Error('copy refused');
    } finally {
      area.remove();
    }
  }

  return {badgeStatus, formatBytes, parseJSON, escapeRegExp, operationLabel, storageGet,
    storageSet, copyText};
})();

export {TarsenUtil};

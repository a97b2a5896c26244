// Nodes in the console: the rows of the selected cluster's nodes with their
// check report texts, the gates of the row and batch actions, the add-node
// form, the check report and its storage repair selection, and the calls
// that register, test, check, initialise, clean, repair and remove nodes.
import * as Vue from 'vue';
import * as ElementPlus from 'element-plus';

import {useClusters, sshPayload} from './clusters.js';
import {TarsenDomains} from './domains.js';
import {notify} from './shell_api.js';
import {useTasks} from './tasks.js';
import {useTerminal} from './terminal.js';
import {TarsenUtil} from './util.js';

const kDefaultKubeletFreeGB = 500;
const kStorageRiskCodes = new Set(['disk_free_insufficient', 'kubelet_disk_insufficient']);
const kCheckableStatuses = new Set(['prepared', 'check_failed', 'checked', 'init_failed']);

function newNodeFormRow() {
  const rand = Array.from({length: 6}, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return {id: `node-${Date.now().toString(36)}-${rand}`, ip: '', master: false, etcd: false, worker: false};
}

function freshAddNodeForm() {
  return {nodeRows: [newNodeFormRow()], ssh_user: 'root', ssh_port: 22, auth_type: 'password',
    password: '', sudo_password: '', private_key_path: '', xpu_mode: '', xpu_type: '', sudo: false};
}

const TarsenNodeText = (() => {
  const positive = (v) => Number(v) > 0;
  const nonEmpty = (v) => v !== undefined && v !== null && String(v).trim() !== '';

  function hasReport(node) {
    const raw = node?.check_report_json;
    if (raw === undefined || raw === null) return false;
    const s = typeof raw === 'string' ? raw.trim() : JSON.stringify(raw);
    return s !== '' && s !== '{}';
  }

  function hardware(probe, t) {
    const p = probe || {};
    if (!nonEmpty(p.arch) && !positive(p.cpu_cores) && !positive(p.memory_gb) && !positive(p.disk_free_gb)) {
      return t.notChecked;
    }
    return `${p.arch || '-'} · ${p.cpu_cores ?? 0} CPU · ${p.memory_gb ?? 0}G RAM · ${p.disk_free_gb ?? 0}G free`;
  }

  function os(probe, t) {
    const o = probe?.os || {};
    if (nonEmpty(o.pretty)) return String(o.pretty);
    const parts = [o.family || o.id, o.version || o.major].filter(nonEmpty);
    return parts.length ? parts.join(' ') : t.notChecked;
  }

  function software(probe, t) {
    const list = Array.isArray(probe?.software) ? probe.software : [];
    if (!list.length) return t.notChecked;
    const names = list.filter((s) => s && s.installed === true).map((s) => s.name);
    return names.length ? names.join(', ') : t.noConflictingSoftware;
  }

  function accelerator(probe, present, t) {
    const a = probe?.accelerator || {};
    if (!a.found) return present ? t.noAccelerator : t.notChecked;
    const driver = a.driver_installed ? (a.driver_version || 'driver ok') : 'driver missing';
    return [a.brand, a.model, a.memory, driver].filter(nonEmpty).join(' · ');
  }

  function rdma(probe, present, t) {
    const r = probe?.rdma || {};
    if (!r.found) return present ? t.noRdma : t.notChecked;
    const driver = r.driver_installed ? (r.driver_version || 'driver ok') : 'driver missing';
    return [r.type || 'RDMA', driver].join(' · ');
  }

  function kubeletDisk(plan) {
    const d = plan?.kubelet_disk;
    if (!d || typeof d !== 'object') return '-';
    return `${d.mount_point || d.device || d.filesystem || '-'} / ${d.free_gb ?? 0}G`;
  }

  // How a check item's detected or required value reads.
  function checkValue(v) {
    if (Array.isArray(v)) return v.length ? v.join(', ') : '-';
    if (v === true) return 'true';
    if (v === false) return 'false';
    if (v === undefined || v === null || v === '') return '-';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }

  return {hasReport, hardware, os, software, accelerator, rdma, kubeletDisk, checkValue};
})();

// The disks a storage repair may use: unmounted, mountable block devices
// with room enough for the kubelet, each device once, largest first.
function storageRepairCandidates(row) {
  const required = Number(row?.report?.requirements?.min_kubelet_free_gb) || kDefaultKubeletFreeGB;
  let disks = [];
  if (Array.isArray(row?.storagePlan?.disks)) disks = row.storagePlan.disks;
  else if (Array.isArray(row?.report?.probe?.disks)) disks = row.report.probe.disks;
  const seen = new Set();
  const out = [];
  for (const d of disks) {
    if (!d || typeof d !== 'object') continue;
    const device = d.device || d.filesystem || '';
    const eligible = d.mountable === true && !d.mount_point && Number(d.free_gb) >= required &&
      device.startsWith('/dev/');
    if (!eligible || seen.has(device)) continue;
    seen.add(device);
    out.push({device, totalGB: Number(d.total_gb) || 0, freeGB: Number(d.free_gb) || 0,
      formatted: Boolean(d.formatted), willFormat: !d.formatted, mountText: d.mount_point || ''});
  }
  // Array sort is stable, so equal sizes keep the plan's order.
  return out.sort((a, b) => b.freeGB - a.freeGB);
}

TarsenDomains.define('nodes', (nodes, ctx) => {
  const clusters = useClusters();
  const tasks = useTasks();
  const terminal = useTerminal();
  nodes.nodeText = TarsenNodeText;
  nodes.storageRepairCandidates = storageRepairCandidates;
  nodes.addNodeDrawerOpen = false;
  nodes.addForm = freshAddNodeForm();
  nodes.nodeReportOpen = false;
  nodes.nodeReportIP = '';
  nodes.storageRepairSelection = {};

  const isMaintenance = (node) => Boolean(node?.is_maintenance) ||
    (Array.isArray(node?.roles) && node.roles.includes('maintenance'));
  const clusterRoles = (node) => (Array.isArray(node?.roles) ? node.roles : []).filter((r) => r !== 'maintenance');
  const lower = (s) => String(s ?? '').toLowerCase();
  const blockingCount = (row) => Number(row?.report?.blocking_risk_count) || 0;

  nodes.nodeRows = Vue.computed(() => {
    // The records as read: the rows are rebuilt whenever the detail is read
    // again, and going through the reactive proxy for every field of
    // thousands of nodes costs more than the rows themselves.
    const list = Array.isArray(clusters.cluster?.nodes) ? Vue.toRaw(clusters.cluster.nodes) : [];
    const t = ctx.t;
    return list.map((node) => {
      const report = TarsenUtil.parseJSON(node.check_report_json, {}) || {};
      const storagePlan = TarsenUtil.parseJSON(node.storage_plan_json, {}) || {};
      const present = TarsenNodeText.hasReport(node);
      const risks = Array.isArray(report.risks) ? report.risks : [];
      const blocking = risks.filter((r) => r && r.blocking).length;
      const probe = report.probe || {};
      const checkedAt = node.checked_at || report.checked_at;
      return {
        ...node,
        report,
        storagePlan,
        hasReport: present,
        isMaintenance: isMaintenance(node),
        clusterRoles: clusterRoles(node),
        rolesLabel: (Array.isArray(node.roles) ? node.roles : []).join(', '),
        checkSummary: report.summary || (lower(node.status) === 'prepared' ? t.noReport : '-'),
        riskCountText: blocking > 0 ? String(blocking) : (risks.length > 0 ? String(risks.length) : '-'),
        kubeletDiskText: TarsenNodeText.kubeletDisk(storagePlan),
        checkTimeText: checkedAt ? ctx.fmtTime(checkedAt) : '-',
        initializedTimeText: node.initialized_at ? ctx.fmtTime(node.initialized_at) : '-',
        hardwareText: TarsenNodeText.hardware(probe, t),
        osText: TarsenNodeText.os(probe, t),
        softwareText: TarsenNodeText.software(probe, t),
        acceleratorText: TarsenNodeText.accelerator(probe, present, t),
        rdmaText: TarsenNodeText.rdma(probe, present, t),
      };
    });
  });
  nodes.nodeReportRow = Vue.computed(() => nodes.nodeRows.find((r) => r.ip === nodes.nodeReportIP) || null);

  const isForceRetryRow = (row) => lower(row.status) === 'init_failed' && row.report?.passed === true &&
    blockingCount(row) === 0;
  nodes.forceRetryRows = Vue.computed(() => nodes.nodeRows.filter((r) => r.status === 'init_failed' &&
    r.report?.passed === true && blockingCount(r) === 0));
  nodes.nodeDetailLoaded = Vue.computed(() => clusters.selectedClusterId !== null &&
    clusters.selectedClusterId !== undefined && clusters.selectedClusterId !== '' && Boolean(clusters.cluster));
  nodes.canBatchNodes = Vue.computed(() => ctx.isAdmin && !clusters.busy && nodes.nodeDetailLoaded);
  nodes.canBatchInit = Vue.computed(() => nodes.canBatchNodes && nodes.nodeRows.some((r) => r.status === 'checked'));
  nodes.canForceRetry = Vue.computed(() => nodes.canBatchNodes && nodes.forceRetryRows.length > 0);

  nodes.nodeActions = (row) => {
    const admin = ctx.isAdmin;
    const busy = clusters.busy;
    const t = ctx.t;
    const s = lower(row.status);
    /** @type {RowAction[]} */
    const actions = [
      {label: t.actionShell, icon: 'square-terminal', strong: true, onClick: () => terminal.openNodeTerminal(row),
        disabled: !admin},
      {label: t.actionTest, icon: 'plug', strong: true, onClick: () => nodes.testNodes([row.ip]),
        disabled: !admin || busy},
    ];
    if (row.isMaintenance) {
      actions.push({label: t.maintenanceNodeLocked, icon: 'lock-keyhole', type: 'info', strong: true,
        onClick: () => notify(t.maintenanceNodeLocked, 'info')});
      return actions;
    }
    const noBlocking = blockingCount(row) === 0;
    actions.push(
      {label: t.actionCheck, icon: 'search-check', type: 'warning', strong: true,
        onClick: () => nodes.checkNodes([row.ip]), disabled: !admin || busy || !kCheckableStatuses.has(s)},
      {label: t.actionReport, icon: 'clipboard-list', onClick: () => nodes.viewNodeReport(row), disabled: !row.hasReport},
      {label: t.actionInit, icon: 'rocket', type: 'success', strong: true, onClick: () => nodes.initNodes([row.ip], false),
        disabled: !admin || busy || s !== 'checked' || !noBlocking},
      {label: t.actionRetry, icon: 'rotate-ccw', type: 'warning', strong: true,
        onClick: () => nodes.initNodes([row.ip], true), disabled: !admin || busy || !isForceRetryRow(row)},
      {label: t.actionDelete, icon: 'trash-2', danger: true, onClick: () => nodes.removeNode(row, false),
        disabled: !admin || busy || row.clusterRoles.length === 0},
      {label: t.actionForceDelete, icon: 'shield-x', danger: true, onClick: () => nodes.removeNode(row, true),
        disabled: !admin || row.clusterRoles.length === 0},
    );
    return actions;
  };

  // ---- calls ----
  const nodePath = (ip, rest) => clusters.clusterScoped(`/nodes/${encodeURIComponent(ip)}${rest || ''}`);
  const startTask = async (path, body, method = 'POST') => {
    try {
      const task = await ctx.api(clusters.clusterScoped(path), {method, body});
      await ctx.refreshAll();
      tasks.openTask(task);
    } catch (e) {
      notify(e.message, 'error');
    }
  };
  nodes.testNodes = (ips) => startTask('/nodes/test', {ips});
  nodes.checkNodes = (ips) => startTask('/nodes/check', {ips: ips || []});
  nodes.initNodes = (ips, force) => startTask('/nodes/init', {ips: ips || [], force: Boolean(force)});
  nodes.forceRetryNodes = () => nodes.initNodes(nodes.forceRetryRows.map((r) => r.ip), true);

  const confirmDanger = async (message, confirmText) => {
    try {
      await ElementPlus.ElMessageBox.confirm(message, ctx.t.dangerOperation, {
        type: 'warning', confirmButtonText: confirmText, cancelButtonText: ctx.t.cancel});
      return true;
    } catch {
      return false;
    }
  };
  nodes.cleanupNodeEnvironment = async (row) => {
    const message = ctx.t.cleanupNodeWarning.replace('{ip}', row?.ip || '-');
    if (!(await confirmDanger(message, ctx.t.cleanupNodeEnv))) return;
    try {
      const task = await ctx.api(nodePath(row.ip, '/cleanup'), {method: 'POST', body: {}});
      await ctx.refreshAll();
      tasks.openTask(task);
    } catch (e) {
      notify(e.message, 'error');
    }
  };

  const selectionOf = (ip) => {
    if (!nodes.storageRepairSelection[ip]) nodes.storageRepairSelection[ip] = {};
    return nodes.storageRepairSelection[ip];
  };
  nodes.storageRepairNeeded = (row) => (Array.isArray(row?.report?.risks) ? row.report.risks : [])
    .some((r) => r && kStorageRiskCodes.has(r.code));
  nodes.selectedStorageDevices = (row) => {
    const sel = nodes.storageRepairSelection[row?.ip] || {};
    return storageRepairCandidates(row).filter((c) => sel[c.device]).map((c) => c.device);
  };
  nodes.repairNodeStorage = async (row) => {
    const devices = nodes.selectedStorageDevices(row);
    if (!devices.length) {
      notify(ctx.t.selectStorageDevice, 'error');
      return;
    }
    const message = ctx.t.storageRepairWarning.replace('{ip}', row?.ip || '-').replace('{devices}', devices.join(', '));
    if (!(await confirmDanger(message, ctx.t.storageRepair))) return;
    try {
      const task = await ctx.api(nodePath(row.ip, '/storage'), {method: 'POST', body: {devices}});
      await ctx.refreshAll();
      tasks.openTask(task);
    } catch (e) {
      notify(e.message, 'error');
    }
  };
  nodes.viewNodeReport = (row) => {
    const sel = selectionOf(row.ip);
    const candidates = storageRepairCandidates(row);
    candidates.forEach((c, i) => {
      if (!(c.device in sel)) sel[c.device] = i === 0;
    });
    if (nodes.storageRepairNeeded(row) && candidates.length && !candidates.some((c) => sel[c.device])) {
      sel[candidates[0].device] = true;
    }
    nodes.nodeReportIP = row.ip;
    nodes.nodeReportOpen = true;
    ctx.afterDrawerOpen();
  };

  nodes.riskAdvice = (row, risk) => {
    const t = ctx.t;
    const code = String(risk?.code || '');
    if (code === 'os_unsupported') {
      const list = row?.report?.requirements?.os_support?.[row?.report?.probe?.arch];
      const text = Array.isArray(list) && list.length ? `${t.supportedOSList}: ${list.join(', ')}` : t.genericRiskAdvice;
      return {title: t.osUnsupportedAdvice, text, action: ''};
    }
    if (code.startsWith('software_conflict_')) return {title: t.cleanupNodeWarningShort, text: t.softwareConflictAdvice, action: 'cleanup'};
    if (kStorageRiskCodes.has(code)) {
      return {title: t.storageInsufficientAdvice,
        text: storageRepairCandidates(row).length ? t.selectEligibleDisk : t.noEligibleDisks, action: 'storage'};
    }
    if (code === 'firewalld_active') return {title: t.firewalldActiveAdvice, text: t.firewalldActiveAdvice, action: ''};
    if (code === 'accelerator_not_found' || code === 'accelerator_driver_missing') {
      return {title: t.acceleratorMissingAdvice, text: t.acceleratorDriverAdvice, action: ''};
    }
    if (code === 'accelerator_brand_unsupported') return {title: t.acceleratorMissingAdvice, text: t.genericRiskAdvice, action: ''};
    return {title: t.handlingSuggestion, text: t.genericRiskAdvice, action: ''};
  };

  nodes.removeNode = async (row, force) => {
    const confirmation = `${force ? 'force remove ' : 'remove '}${row.ip}`;
    if (!(await ctx.confirmTyped(confirmation))) return;
    try {
      const reply = await ctx.api(nodePath(row.ip), {method: 'DELETE',
        body: {roles: Array.isArray(row.roles) ? row.roles : [], confirmation, force: Boolean(force)}});
      await ctx.refreshAll();
      if (reply && reply.id !== undefined) tasks.openTask(reply);
      else notify(`${force ? ctx.t.actionForceDelete : ctx.t.remove} ${row.ip}`);
    } catch (e) {
      notify(e.message, 'error');
    }
  };

  // ---- add-node form ----
  nodes.openAddNodeDrawer = () => {
    nodes.addNodeDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  nodes.addNodeFormRow = () => {
    nodes.addForm.nodeRows.push(newNodeFormRow());
  };
  nodes.removeNodeFormRow = (id) => {
    nodes.addForm.nodeRows = nodes.addForm.nodeRows.filter((r) => r.id !== id);
    if (!nodes.addForm.nodeRows.length) nodes.addForm.nodeRows.push(newNodeFormRow());
  };
  nodes.xpuModeOptions = Vue.computed(() => (Array.isArray(ctx.serviceConfig?.accelerators)
    ? ctx.serviceConfig.accelerators : []).map((a) => a.mode).filter((m) => m));
  nodes.xpuTypeOptions = Vue.computed(() => {
    const entry = (ctx.serviceConfig?.accelerators || []).find((a) => a.mode === nodes.addForm.xpu_mode);
    return entry && Array.isArray(entry.types) ? entry.types : [];
  });
  Vue.watch(() => nodes.addForm.xpu_mode, () => { nodes.addForm.xpu_type = ''; });

  // The form's IPs when they are usable, else null after telling why.
  const formIPs = (forSubmit) => {
    const rows = nodes.addForm.nodeRows.map((r) => ({...r, ip: String(r.ip ?? '').trim()})).filter((r) => r.ip);
    if (!rows.length) {
      notify(ctx.t.nodeIPsHint, 'error');
      return null;
    }
    const counts = new Map();
    for (const r of rows) counts.set(r.ip, (counts.get(r.ip) || 0) + 1);
    const dup = [...counts].filter(([, n]) => n > 1).map(([ip]) => ip);
    if (dup.length) {
      notify(`${ctx.t.duplicateNodeIP}: ${dup.join(', ')}`, 'error');
      return null;
    }
    if (forSubmit) {
      const roleless = rows.filter((r) => !r.master && !r.etcd && !r.worker).map((r) => r.ip);
      if (roleless.length) {
        notify(`${ctx.t.missingNodeRole}: ${roleless.join(', ')}`, 'error');
        return null;
      }
    }
    return rows;
  };
  nodes.testAddNodeSSH = ctx.submitOnce('testAddNodeSSH', async () => {
    const rows = formIPs(false);
    if (!rows) return;
    try {
      const task = await ctx.api(clusters.clusterScoped('/nodes/test'), {method: 'POST',
        body: {ips: rows.map((r) => r.ip), ssh: sshPayload(nodes.addForm)}});
      await tasks.refreshTasks(false);
      tasks.openTask(task);
    } catch (e) {
      notify(e.message, 'error');
    }
  });
  nodes.submitAddNode = ctx.submitOnce('submitAddNode', async () => {
    const rows = formIPs(true);
    if (!rows) return;
    const f = nodes.addForm;
    const body = {
      masters: rows.filter((r) => r.master).map((r) => r.ip),
      etcds: rows.filter((r) => r.etcd).map((r) => r.ip),
      workers: rows.filter((r) => r.worker).map((r) => r.ip),
      ssh: sshPayload(f),
      xpu_mode: f.xpu_mode,
      xpu_type: f.xpu_type,
    };
    try {
      await ctx.api(clusters.clusterScoped('/nodes'), {method: 'POST', body});
      nodes.addNodeDrawerOpen = false;
      nodes.addForm.nodeRows = [newNodeFormRow()];
      notify(ctx.t.registeredPrepared);
      await ctx.refreshAll();
    } catch (e) {
      notify(e.message, 'error');
    }
  });
});

export const useNodes = () => TarsenDomains.use('nodes');

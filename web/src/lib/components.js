// Components of the selected cluster: their status from the merged rows, the
// cards with the parameters each activation takes, and the activation call.
import * as Vue from 'vue';

import {useClusters, isReadyStatus} from './clusters.js';
import {TarsenDomains} from './domains.js';
import {useTasks} from './tasks.js';
import {TarsenUtil} from './util.js';

const kRequiredComponentNames = ['device-plugin', 'pintor', 'monitor', 'jupyterlab-proxy', 'tools'];
const kAcceleratorChoices = ['nvidia', 'ascend910', 'enflame', 'biren', 'hygon', 'hami'];
const kDefaultMonitorPort = 32761;
const kDefaultProxyPort = 32762;
const kConfigTextEntries = 4;
// The time-series database's service inside the cluster.
const kDefaultInfluxConn = 'http://pintor-influxdb.pintor.svc.cluster.local:8086';

// Every card: its name, icon, text keys and the parameters it shows.
const kComponentCardDefs = [
  {name: 'device-plugin', icon: 'cpu', key: 'componentDevice', required: true,
    params: [{field: 'deviceVariant', kind: 'select', label: 'variant', hint: 'componentDeviceVariantHint'}]},
  {name: 'pintor', icon: 'database', key: 'componentDB', required: true,
    params: [{field: 'dbData', kind: 'text', label: 'dbData', hint: 'componentDBDataHint', placeholder: 'dbData'}]},
  {name: 'monitor', icon: 'line-chart', key: 'componentMonitor', required: true,
    dependsOn: ['device-plugin', 'pintor'],
    params: [
      {field: 'monitorMode', kind: 'select', label: 'xpuMode', hint: 'componentMonitorModeHint'},
      {field: 'dbConn', kind: 'text', label: 'dbConn', hint: 'componentMonitorDBConnHint'},
      {field: 'dbToken', kind: 'password', label: 'dbToken', hint: 'componentMonitorDBTokenHint'},
      {field: 'serverPort', kind: 'number', label: 'serverPort', hint: 'componentMonitorServerPortHint'},
    ]},
  {name: 'jupyterlab-proxy', icon: 'book-open', key: 'componentJupyter', required: true,
    params: [{field: 'proxyPort', kind: 'number', label: 'proxyPort', hint: 'componentJupyterProxyPortHint'}]},
  {name: 'tools', icon: 'wrench', key: 'componentTools', required: true, params: []},
  {name: 'k8s-monitor', icon: 'activity', key: 'componentK8sMonitor', required: false, params: []},
  {name: 'osc', icon: 'hard-drive', key: 'componentOSC', required: false, params: []},
  {name: 'rdma', icon: 'cable', key: 'componentRDMA', required: false,
    params: [{field: 'rdmaMode', kind: 'segmented', label: 'variant', hint: 'componentRDMAModeHint'}]},
];

function portOrDefault(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n !== 0 ? n : fallback;
}

TarsenDomains.define('components', (components, ctx) => {
  const clusters = useClusters();
  const tasks = useTasks();
  components.componentForm = {
    deviceVariant: 'nvidia',
    monitorMode: 'nvidia',
    dbConn: kDefaultInfluxConn,
    dbToken: '',
    serverPort: kDefaultMonitorPort,
    dbData: '/opt/pintor',
    proxyPort: kDefaultProxyPort,
    rdmaMode: 'roce',
  };
  components.requiredComponentNames = kRequiredComponentNames;

  components.componentStatus = (name, variant) => {
    const found = clusters.currentComponents.find((c) => c.name === name &&
      (variant === undefined || variant === null || variant === '' || c.variant === variant));
    return found?.status || 'inactive';
  };
  components.componentStatusByName = (name) => {
    const ready = clusters.currentComponents.find((c) => c.name === name && isReadyStatus(c.status));
    return ready ? ready.status : components.componentStatus(name);
  };
  components.componentActive = (name) => isReadyStatus(components.componentStatusByName(name));
  components.componentLabel = (name) => {
    const def = kComponentCardDefs.find((d) => d.name === name);
    return def ? ctx.t[def.key] : (name || '-');
  };
  components.componentConfigText = (item) => {
    const config = TarsenUtil.parseJSON(item?.config_json, {});
    if (!config || typeof config !== 'object' || Array.isArray(config)) return '-';
    const parts = Object.entries(config)
      .filter(([, v]) => v !== null && v !== undefined && v !== '')
      .slice(0, kConfigTextEntries)
      .map(([k, v]) => `${k}: ${Array.isArray(v) ? v.join(', ') : v}`);
    return parts.length ? parts.join(' · ') : '-';
  };

  components.requiredComponentActiveCount = Vue.computed(() =>
    kRequiredComponentNames.filter((n) => components.componentActive(n)).length);
  components.requiredComponentProgressText = Vue.computed(() =>
    `${components.requiredComponentActiveCount}/${kRequiredComponentNames.length}`);
  components.requiredComponentsComplete = Vue.computed(() =>
    components.requiredComponentActiveCount === kRequiredComponentNames.length);

  const choiceOptions = kAcceleratorChoices.map((v) => ({label: v, value: v}));
  components.componentCards = Vue.computed(() => kComponentCardDefs.map((def) => {
    const t = ctx.t;
    const status = components.componentStatusByName(def.name);
    const deps = (def.dependsOn || []).map((n) => ({label: components.componentLabel(n), active: components.componentActive(n)}));
    const missing = deps.filter((d) => !d.active).map((d) => d.label);
    return {
      name: def.name,
      icon: def.icon,
      label: t[def.key],
      description: t[`${def.key}Desc`],
      required: def.required,
      requiredText: t.requiredComponent,
      optionalText: t.optionalComponent,
      status,
      badge: ctx.badgeStatus(status),
      dependencies: deps,
      disabled: missing.length > 0,
      disabledReason: missing.length ? `${t.componentDependencyMissing} ${missing.join(', ')}` : '',
      noParamsText: t.noComponentParams,
      actionLabel: t.activate,
      params: def.params.map((p) => ({
        field: p.field,
        kind: p.kind,
        label: t[p.label],
        hint: t[p.hint],
        placeholder: p.placeholder ? t[p.placeholder] : '',
        min: 1,
        max: 65535,
        options: p.kind === 'segmented'
          ? [{label: 'RoCE', value: 'roce'}, {label: 'IB', value: 'ib'}]
          : choiceOptions,
      })),
    };
  }));

  components.storedComponentRows = Vue.computed(() => clusters.storedComponents.map((row) => ({
    ...row,
    label: row.name ? components.componentLabel(row.name) : '-',
    variantText: row.variant || '-',
    configText: components.componentConfigText(row),
  })));

  const activationBody = (name) => {
    const f = components.componentForm;
    const body = {name};
    if (name === 'device-plugin') body.variant = f.deviceVariant;
    if (name === 'monitor') {
      body.xpu_mode = f.monitorMode;
      body.db_influx_conn = f.dbConn;
      body.db_influx_token = f.dbToken;
      body.server_port = portOrDefault(f.serverPort, kDefaultMonitorPort);
    }
    if (name === 'pintor') body.db_data = f.dbData;
    if (name === 'jupyterlab-proxy') body.proxy_port = portOrDefault(f.proxyPort, kDefaultProxyPort);
    if (name === 'rdma') body.rdma_mode = f.rdmaMode;
    return body;
  };
  components.activateComponent = async (name) => {
    if (name === 'monitor' && (!components.componentActive('device-plugin') || !components.componentActive('pintor'))) {
      ctx.notify(ctx.t.componentDependencyMissing, 'error');
      return;
    }
    try {
      // The catalog's names are plain words; the path carries the name as it is.
      const task = await ctx.api(clusters.clusterScoped(`/components/${name}/activate`),
          {method: 'POST', body: activationBody(name)});
      await ctx.refreshAll();
      tasks.openTask(task);
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
});

export const useComponents = () => TarsenDomains.use('components');

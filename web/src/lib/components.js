'use strict';
// Components of the selected cluster: their status from the merged rows, the
// cards with the parameters each activation takes, and the activation call.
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

TarsenModules.push((ctx) => {
  ctx.componentForm = {
    deviceVariant: 'nvidia',
    monitorMode: 'nvidia',
    dbConn: kDefaultInfluxConn,
    dbToken: '',
    serverPort: kDefaultMonitorPort,
    dbData: '/opt/pintor',
    proxyPort: kDefaultProxyPort,
    rdmaMode: 'roce',
  };
  ctx.requiredComponentNames = kRequiredComponentNames;

  ctx.componentStatus = (name, variant) => {
    const found = ctx.currentComponents.find((c) => c.name === name &&
      (variant === undefined || variant === null || variant === '' || c.variant === variant));
    return found?.status || 'inactive';
  };
  ctx.componentStatusByName = (name) => {
    const ready = ctx.currentComponents.find((c) => c.name === name && ctx.isReadyStatus(c.status));
    return ready ? ready.status : ctx.componentStatus(name);
  };
  ctx.componentActive = (name) => ctx.isReadyStatus(ctx.componentStatusByName(name));
  ctx.componentLabel = (name) => {
    const def = kComponentCardDefs.find((d) => d.name === name);
    return def ? ctx.t[def.key] : (name || '-');
  };
  ctx.componentConfigText = (item) => {
    const config = TarsenUtil.parseJSON(item?.config_json, {});
    if (!config || typeof config !== 'object' || Array.isArray(config)) return '-';
    const parts = Object.entries(config)
      .filter(([, v]) => v !== null && v !== undefined && v !== '')
      .slice(0, kConfigTextEntries)
      .map(([k, v]) => `${k}: ${Array.isArray(v) ? v.join(', ') : v}`);
    return parts.length ? parts.join(' · ') : '-';
  };

  ctx.requiredComponentActiveCount = Vue.computed(() =>
    kRequiredComponentNames.filter((n) => ctx.componentActive(n)).length);
  ctx.requiredComponentProgressText = Vue.computed(() =>
    `${ctx.requiredComponentActiveCount}/${kRequiredComponentNames.length}`);
  ctx.requiredComponentsComplete = Vue.computed(() =>
    ctx.requiredComponentActiveCount === kRequiredComponentNames.length);

  const choiceOptions = kAcceleratorChoices.map((v) => ({label: v, value: v}));
  ctx.componentCards = Vue.computed(() => kComponentCardDefs.map((def) => {
    const t = ctx.t;
    const status = ctx.componentStatusByName(def.name);
    const deps = (def.dependsOn || []).map((n) => ({label: ctx.componentLabel(n), active: ctx.componentActive(n)}));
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

  ctx.storedComponentRows = Vue.computed(() => ctx.storedComponents.map((row) => ({
    ...row,
    label: row.name ? ctx.componentLabel(row.name) : '-',
    variantText: row.variant || '-',
    configText: ctx.componentConfigText(row),
  })));

  const activationBody = (name) => {
    const f = ctx.componentForm;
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
  ctx.activateComponent = async (name) => {
    if (name === 'monitor' && (!ctx.componentActive('device-plugin') || !ctx.componentActive('pintor'))) {
      ctx.notify(ctx.t.componentDependencyMissing, 'error');
      return;
    }
    try {
      // The catalog's names are plain words; the path carries the name as it is.
      const task = await ctx.api(ctx.clusterScoped(`/components/${name}/activate`),
          {method: 'POST', body: activationBody(name)});
      await ctx.refreshAll();
      ctx.openTask(task);
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
});

// The operation wizard: the four steps that bring the selected cluster into
// service (add it with its maintenance node, initialise it, add nodes,
// activate the required components). Which step is done and which comes next
// follow from the cluster's status, nodes and components; each step shows
// the form that performs it or a summary of what was done. The cluster
// initialisation form lives only here; the other steps reuse the creation
// form, the add-node form, the node table and the component cards, and open
// the drawers of the clusters and nodes pages.
import * as Vue from 'vue';

import {useClusters, isClusterRoleNode, isInitializedClusterRoleNode} from '../lib/clusters.js';
import {useComponents} from '../lib/components.js';
import {useNodes} from '../lib/nodes.js';
import {fromShell} from '../lib/shell.js';
import {useTasks} from '../lib/tasks.js';
import {TarsenUtil} from '../lib/util.js';
import {TarsenPages, consolePage} from './registry.js';

const kDefaultMaxPods = 110;
const kMaxPodsLimit = 1000;
// Any fixed name does; operators replace it with their cluster's public address.
const kDefaultExternalAddress = 'k8s.tarsen.local';
const kInitDoneStatuses = ['inited', 'ready', 'active'];

// The eight cluster-wide settings in display order, with their text keys.
const kInitFields = [
  {field: 'service_cidr', key: 'serviceCIDR'},
  {field: 'cluster_cidr', key: 'clusterCIDR'},
  {field: 'port_range', key: 'portRange'},
  {field: 'max_pods', key: 'maxPods'},
  {field: 'external_eip', key: 'externalEIP'},
  {field: 'dns_domain', key: 'dnsDomain'},
  {field: 'kubelet_root_data', key: 'kubeletRoot'},
  {field: 'containerd_root_data', key: 'containerdRoot'},
];

TarsenPages['init'] = consolePage(`
  <div class="page page--init">
    <header-box :title="t.initCluster">
      <template #actions>
        <cluster-selector></cluster-selector>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="warning" :title="t.readonly" :desc="t.noPermission"></alert>
      <div class="cluster-hero wizard-context">
        <div class="cluster-hero__main">
          <div class="cluster-hero__caption">{{ t.currentCluster }}</div>
          <div class="cluster-hero__title"><span class="type-h2 wizard-context__name">{{ clusters.selectedClusterName }}</span>
            <status-badge :status="badgeStatus(clusters.selectedClusterStatus)" :label="clusters.selectedClusterStatus"></status-badge></div>
        </div>
        <div class="cluster-hero__facts">
          <div><span>{{ t.maintenanceHost }}</span><b class="wizard-context__host">{{ clusters.currentClusterSummary.maintenanceHost || '-' }}</b></div>
          <div><span>{{ t.readyNodes }}</span><b class="wizard-context__nodes">{{ clusters.readyNodeCount }}/{{ clusters.currentNodes.length }}</b></div>
          <div><span>{{ t.activeComponents }}</span><b class="wizard-context__components">{{ clusters.activeComponentCount }}/{{ clusters.currentComponents.length }}</b></div>
        </div>
      </div>
      <step-pills class="wizard-steps" :steps="wizardSteps" @select="(s) => selectOperationWizardStep(s.key)"></step-pills>
      <section class="detail-section wizard-panel" :data-step="operationWizardActiveKey">
        <div class="detail-section__head">
          <h3 class="detail-section__title wizard-panel__title" style="display: flex; align-items: center; gap: 8px">
            <lucide-icon :name="activeStep.icon" :size="18"></lucide-icon><span>{{ activeStep.label }}</span></h3>
          <div class="wizard-panel__actions" style="display: flex; gap: 8px">
            <el-button size="small" @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
            <el-button v-if="operationWizardActiveKey === 'addCluster' && clusters.clusterRows.length" size="small" type="primary"
                       class="wizard-panel__add-cluster" :disabled="!isAdmin || clusters.busy" @click="clusters.openClusterDrawer">
              <lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.addCluster }}</span></el-button>
            <el-button v-if="operationWizardActiveKey === 'addNode' && wizardNodeRows.length" size="small" type="primary"
                       class="wizard-panel__add-node" :disabled="!isAdmin || clusters.busy || !nodes.nodeDetailLoaded" @click="nodes.openAddNodeDrawer">
              <lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.addNode }}</span></el-button>
          </div>
        </div>
        <div class="detail-section__body">
          <template v-if="operationWizardActiveKey === 'addCluster'">
            <div v-if="clusters.clusterRows.length" class="kv-summary wizard-summary wizard-summary--cluster">
              <div v-for="item in clusterSummaryItems" :key="item.key" :data-key="item.key"><span>{{ item.label }}</span><b>{{ item.value }}</b></div>
            </div>
            <cluster-create-form v-else inline class="wizard-cluster-form"></cluster-create-form>
          </template>

          <template v-else-if="operationWizardActiveKey === 'initCluster'">
            <div v-if="showInitSummary" class="kv-summary wizard-summary wizard-summary--init">
              <div v-for="item in initSummaryItems" :key="item.key" :data-key="item.key"><span>{{ item.label }}</span><b>{{ item.value }}</b></div>
            </div>
            <el-form v-else class="modern-form wizard-init-form" label-position="top" @submit.prevent>
              <div class="form-group">
                <div class="form-group__head"><lucide-icon name="network" :size="16"></lucide-icon><span>{{ t.network }}</span></div>
                <div class="grid-3">
                  <el-form-item :label="t.serviceCIDR"><el-input v-model="initForm.service_cidr" name="service-cidr"></el-input></el-form-item>
                  <el-form-item :label="t.clusterCIDR"><el-input v-model="initForm.cluster_cidr" name="cluster-cidr"></el-input></el-form-item>
                  <el-form-item :label="t.portRange"><el-input v-model="initForm.port_range" name="port-range"></el-input></el-form-item>
                  <el-form-item :label="t.maxPods"><el-input-number v-model="initForm.max_pods" :min="1" :max="maxPodsLimit" controls-position="right" class="wizard-init-form__max-pods"></el-input-number></el-form-item>
                  <el-form-item :label="t.externalEIP"><el-input v-model="initForm.external_eip" name="external-eip"></el-input></el-form-item>
                  <el-form-item :label="t.dnsDomain"><el-input v-model="initForm.dns_domain" name="dns-domain"></el-input></el-form-item>
                </div>
              </div>
              <div class="form-group">
                <div class="form-group__head"><lucide-icon name="folder-tree" :size="16"></lucide-icon><span>{{ t.dataPaths }}</span></div>
                <div class="grid-2">
                  <el-form-item :label="t.kubeletRoot"><el-input v-model="initForm.kubelet_root_data" name="kubelet-root"></el-input></el-form-item>
                  <el-form-item :label="t.containerdRoot"><el-input v-model="initForm.containerd_root_data" name="containerd-root"></el-input></el-form-item>
                </div>
              </div>
              <div class="form-actions">
                <el-button type="primary" class="wizard-init-form__submit" :loading="clusters.busy" :disabled="!canRunInit" @click="initCluster">
                  <lucide-icon v-if="!clusters.busy" name="rocket" :size="14"></lucide-icon><span>{{ t.submitInit }}</span></el-button>
              </div>
            </el-form>
          </template>

          <template v-else-if="operationWizardActiveKey === 'addNode'">
            <node-table v-if="wizardNodeRows.length" :rows="wizardNodeRows" class="wizard-node-table"></node-table>
            <add-node-form v-else :cancellable="false" class="wizard-add-node-form"></add-node-form>
          </template>

          <template v-else>
            <data-table v-if="components.storedComponentRows.length" class="wizard-component-table" :data="components.storedComponentRows"
                        :columns="componentColumns" :empty-text="t.empty" :show-pagination="false">
              <template #status="{ row }"><status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge></template>
            </data-table>
            <div class="components-progress" style="margin: 12px 0">
              <span class="components-progress__label">{{ t.requiredComponents }}</span>
              <span class="components-progress__value wizard-components__progress">{{ components.requiredComponentProgressText }}</span>
            </div>
            <component-cards :cards="components.componentCards" :form="components.componentForm" :disabled="componentCardsDisabled"
                             grid-class="wizard-component-cards" style="grid-template-columns: repeat(auto-fill, minmax(240px, 1fr))"
                             @activate="components.activateComponent"></component-cards>
          </template>
        </div>
      </section>
    </div>
  </div>`, {
  setupPage(ctx) {
    const clusters = useClusters();
    const components = useComponents();
    const nodes = useNodes();
    const tasks = useTasks();
    const initForm = Vue.reactive({
      service_cidr: '10.68.0.0/16',
      cluster_cidr: '172.20.0.0/16',
      port_range: '30000-32767',
      max_pods: kDefaultMaxPods,
      external_eip: kDefaultExternalAddress,
      dns_domain: 'cluster.local',
      kubelet_root_data: '/var/lib/kubelet',
      containerd_root_data: '/var/lib/containerd',
    });
    const operationWizardSelectedKey = Vue.ref('');
    // Whatever moves the selection (a selector, a new cluster, a removal)
    // brings the wizard back to that cluster's own next step.
    Vue.watch(() => clusters.selectedClusterId, () => { operationWizardSelectedKey.value = ''; });

    const lower = (s) => String(s ?? '').toLowerCase();
    const wizardNodeRows = Vue.computed(() => nodes.nodeRows.filter(isClusterRoleNode));
    const hasInitializedClusterNode = Vue.computed(() => wizardNodeRows.value.some(isInitializedClusterRoleNode));
    const isClusterInitLocked = Vue.computed(() =>
      hasInitializedClusterNode.value || clusters.clusterInitLocked(clusters.currentClusterSummary));
    const selectedClusterConfig = Vue.computed(() => {
      const text = clusters.cluster?.cluster?.config_json || clusters.currentClusterSummary.cluster?.config_json || '{}';
      const parsed = TarsenUtil.parseJSON(text, {});
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    });
    const hasSelectedClusterConfig = Vue.computed(() => Object.keys(selectedClusterConfig.value).length > 0);

    const stepDone = Vue.computed(() => ({
      addCluster: clusters.list.length > 0,
      initCluster: kInitDoneStatuses.includes(lower(clusters.selectedClusterStatus)),
      addNode: clusters.hasClusterRoleNode(clusters.currentNodes),
      activateComponent: components.requiredComponentsComplete,
    }));
    const stepActionable = Vue.computed(() => ({
      addCluster: !stepDone.value.addCluster,
      initCluster: clusters.canInitCluster(clusters.currentClusterSummary),
      addNode: clusters.canAddNodeCluster(clusters.currentClusterSummary),
      activateComponent: clusters.selectedClusterStatus === 'ready',
    }));
    const operationWizardCurrentKey = Vue.computed(() =>
      ['addCluster', 'initCluster', 'addNode'].find((k) => !stepDone.value[k]) || 'activateComponent');
    const operationWizardActiveKey = Vue.computed(() =>
      operationWizardSelectedKey.value || operationWizardCurrentKey.value);

    const stepDefs = [
      {key: 'addCluster', label: 'operationStepAddCluster', icon: 'boxes'},
      {key: 'initCluster', label: 'operationStepInitCluster', icon: 'rocket'},
      {key: 'addNode', label: 'operationStepAddNode', icon: 'server'},
      {key: 'activateComponent', label: 'operationStepActivateComponent', icon: 'package-check'},
    ];
    const wizardSteps = Vue.computed(() => stepDefs.map((d) => {
      let state = 'todo';
      if (stepDone.value[d.key]) state = 'doneGreen';
      else if (stepActionable.value[d.key]) state = 'current';
      const stateText = {doneGreen: ctx.t.completed, current: ctx.t.currentStep, todo: ctx.t.pendingStep}[state];
      return {key: d.key, label: ctx.t[d.label], icon: d.icon, state, stateText,
        selected: d.key === operationWizardActiveKey.value};
    }));
    const activeStep = Vue.computed(() =>
      wizardSteps.value.find((s) => s.key === operationWizardActiveKey.value) || wizardSteps.value[0]);
    const selectOperationWizardStep = (key) => {
      operationWizardSelectedKey.value = key;
      ctx.iconPass();
    };

    const orDash = (v) => (v === undefined || v === null || v === '' ? '-' : String(v));
    const clusterSummaryItems = Vue.computed(() => {
      const row = clusters.currentClusterSummary;
      const t = ctx.t;
      return [
        {key: 'name', label: t.clusterName, value: orDash(row.name)},
        {key: 'description', label: t.description, value: orDash(row.descriptionText)},
        {key: 'tags', label: t.tags, value: orDash(row.tagsLabel)},
        {key: 'host', label: t.maintenanceHost, value: orDash(row.maintenanceHost)},
        {key: 'access', label: t.accessMode, value: orDash(row.maintenance?.access_mode)},
        {key: 'installer', label: t.installerDir, value: orDash(row.maintenance?.installer_dir)},
      ];
    });
    const showInitSummary = Vue.computed(() => isClusterInitLocked.value ||
      (hasSelectedClusterConfig.value && !clusters.canInitCluster(clusters.currentClusterSummary)));
    const initSummaryItems = Vue.computed(() => kInitFields.map(({field, key}) => {
      const stored = selectedClusterConfig.value[field];
      const value = stored === undefined || stored === null || stored === '' ? initForm[field] : stored;
      return {key: field, label: ctx.t[key], value: orDash(value)};
    }));
    const canRunInit = Vue.computed(() => ctx.isAdmin && !clusters.busy && nodes.nodeDetailLoaded &&
      !isClusterInitLocked.value && clusters.canInitCluster(clusters.currentClusterSummary));

    const initCluster = async () => {
      if (isClusterInitLocked.value) {
        ctx.notify(ctx.t.clusterInitLocked, 'warning');
        return;
      }
      const maxPods = Number(initForm.max_pods);
      const body = {
        service_cidr: initForm.service_cidr,
        cluster_cidr: initForm.cluster_cidr,
        port_range: initForm.port_range,
        max_pods: Number.isFinite(maxPods) && maxPods !== 0 ? maxPods : kDefaultMaxPods,
        external_eip: initForm.external_eip,
        dns_domain: initForm.dns_domain,
        kubelet_root_data: initForm.kubelet_root_data,
        containerd_root_data: initForm.containerd_root_data,
      };
      try {
        const task = await ctx.api(clusters.clusterScoped('/init'), {method: 'POST', body});
        ctx.notify(`Task #${task.id} started`);
        await ctx.refreshAll();
        tasks.openTask(task);
      } catch (e) {
        ctx.notify(e.message, 'error');
      }
    };

    const componentColumns = Vue.computed(() => [
      {label: ctx.t.components, prop: 'label', minWidth: 190},
      {label: ctx.t.variant, prop: 'variantText', width: 130},
      {label: ctx.t.configManagement, prop: 'configText', minWidth: 240},
      {label: ctx.t.status, slot: 'status', width: 120},
    ]);
    const componentCardsDisabled = Vue.computed(() => !ctx.isAdmin || clusters.busy || !clusters.cluster?.id);

    return {
      ...fromShell(ctx, 't', 'reloadAll', 'isAdmin', 'badgeStatus'),
      clusters, components, nodes,
      initForm, maxPodsLimit: kMaxPodsLimit, operationWizardActiveKey, wizardSteps, activeStep,
      selectOperationWizardStep, wizardNodeRows, clusterSummaryItems, showInitSummary, initSummaryItems,
      canRunInit, initCluster, componentColumns, componentCardsDisabled,
    };
  },
});

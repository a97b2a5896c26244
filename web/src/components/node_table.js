// The node table, the node environment cards, the check report drawer and
// the add-node drawer. The table and cards also show on the cluster detail.
// Five labelled link buttons and the "More" menu.
import * as Vue from 'vue';

import {useClusters} from '../lib/clusters.js';
import {useNodes} from '../lib/nodes.js';
import {TarsenComponents} from './registry.js';

const kNodeOperationsWidth = 380;

// A table of more rows than this draws only the rows in view: a few
// hundred rows of buttons and badges would hold the tab for seconds.
const kNodeTableWindowAfter = 50;
const kNodeTableRowPx = 48;
const kNodeTableHeaderPx = 48;
// The windowed table's own height at most; it scrolls inside.
const kNodeTableMaxPx = 640;
// The environment cards drawn at once; more come a page at a time.
const kEnvCardsPage = 24;

// A plain cell's text, as the data table shows it.
function nodeCellText(row, prop) {
  const v = row?.[prop];
  if (v === undefined || v === null || v === '') return '-';
  return v;
}

TarsenComponents.NodeTable = {
  name: 'NodeTable',
  // The rows to show; all of the selected cluster's nodes unless given.
  props: {rows: {type: Array, default: null}},
  setup(props) {
    const c = Vue.inject('console');
    const nodes = useNodes();
    // The IP stays in view while the other columns scroll under the fixed
    // operations.
    const columns = Vue.computed(() => [
      {label: c.t.ipAddress, prop: 'ip', minWidth: 150, fixed: 'left'},
      {label: c.t.roles, prop: 'rolesLabel', minWidth: 160},
      {label: c.t.sshUser, prop: 'ssh_user', width: 120},
      {label: c.t.sshPort, prop: 'ssh_port', width: 110},
      {label: c.t.xpuMode, prop: 'xpu_mode', width: 120},
      {label: c.t.checkReport, prop: 'checkSummary', minWidth: 220},
      {label: c.t.riskItems, prop: 'riskCountText', width: 110},
      {label: c.t.kubeletDisk, prop: 'kubeletDiskText', minWidth: 170},
      {label: c.t.status, slot: 'status', width: 120},
    ]);
    const shown = Vue.computed(() => props.rows || nodes.nodeRows);
    const windowed = Vue.computed(() => shown.value.length > kNodeTableWindowAfter);
    // The windowed table's columns: each at its (least) width, the same ones
    // fixed, the operations last and fixed on the right.
    const windowColumns = Vue.computed(() => [
      ...columns.value.map((col) => ({key: col.slot || col.prop, dataKey: col.prop, title: col.label,
        width: col.width || col.minWidth, fixed: col.fixed})),
      {key: 'operations', title: c.t.operations, width: kNodeOperationsWidth, fixed: 'right'},
    ]);
    const windowHeight = Vue.computed(() =>
      Math.min(kNodeTableMaxPx, kNodeTableHeaderPx + shown.value.length * kNodeTableRowPx));
    return {c, nodes, columns, shown, windowed, windowColumns, windowHeight, cellText: nodeCellText,
      rowPx: kNodeTableRowPx, headerPx: kNodeTableHeaderPx,
      actions: (row) => nodes.nodeActions(row), operationsWidth: kNodeOperationsWidth};
  },
  template: `
    <div v-if="windowed" class="node-table node-table--windowed" :style="{height: windowHeight + 'px'}">
      <el-auto-resizer>
        <template #default="{ height, width }">
          <el-table-v2 :columns="windowColumns" :data="shown" :width="width" :height="height" fixed row-key="ip"
                       :row-height="rowPx" :header-height="headerPx">
            <template #cell="{ column, rowData }">
              <status-badge v-if="column.key === 'status'" :status="c.badgeStatus(rowData.status)" :label="rowData.status"></status-badge>
              <table-actions v-else-if="column.key === 'operations'" :actions="actions(rowData)" :max="5"></table-actions>
              <span v-else class="node-table__text" :title="String(cellText(rowData, column.dataKey))">{{ cellText(rowData, column.dataKey) }}</span>
            </template>
          </el-table-v2>
        </template>
      </el-auto-resizer>
    </div>
    <data-table v-else class="node-table" :data="shown" :columns="columns" :empty-text="c.t.empty" :show-pagination="false"
                :operations-label="c.t.operations" :operations-width="operationsWidth">
      <template #status="{ row }"><status-badge :status="c.badgeStatus(row.status)" :label="row.status"></status-badge></template>
      <template #operations="{ row }"><table-actions :actions="actions(row)" :max="5"></table-actions></template>
    </data-table>`,
};

// The six environment facts of a node row.
function nodeFacts(c, row) {
  return [
    {key: 'hardware', icon: 'cpu', label: c.t.hardwareEnvironment, value: row.hardwareText},
    {key: 'os', icon: 'monitor-cog', label: c.t.osEnvironment, value: row.osText},
    {key: 'software', icon: 'package-x', label: c.t.softwareEnvironment, value: row.softwareText},
    {key: 'accelerator', icon: 'cpu', label: c.t.acceleratorEnvironment, value: row.acceleratorText},
    {key: 'rdma', icon: 'cable', label: c.t.rdmaEnvironment, value: row.rdmaText},
    {key: 'kubelet', icon: 'hard-drive', label: c.t.recommendedKubeletDisk, value: row.kubeletDiskText},
  ];
}

TarsenComponents.NodeFacts = {
  name: 'NodeFacts',
  props: {row: {type: Object, required: true}},
  setup() {
    return {c: Vue.inject('console')};
  },
  computed: {
    facts() {
      return nodeFacts(this.c, this.row);
    },
  },
  template: `
    <div class="node-facts">
      <div v-for="f in facts" :key="f.key" class="node-facts__item" :data-fact="f.key">
        <lucide-icon :name="f.icon" :size="14"></lucide-icon>
        <span class="node-facts__label">{{ f.label }}</span>
        <span class="node-facts__value">{{ f.value }}</span>
      </div>
    </div>`,
};

TarsenComponents.NodeEnvironmentCards = {
  name: 'NodeEnvironmentCards',
  setup() {
    const c = Vue.inject('console');
    const nodes = useNodes();
    const risks = (row) => (Array.isArray(row.report?.risks) ? row.report.risks : []).slice(0, 3);
    // A cluster of more nodes than a page draws a page of cards at a time:
    // thousands of cards would hold the tab for seconds.
    const page = Vue.ref(1);
    const total = Vue.computed(() => nodes.nodeRows.length);
    const paged = Vue.computed(() => total.value > kEnvCardsPage);
    Vue.watch(total, (n) => {
      page.value = Math.min(page.value, Math.max(1, Math.ceil(n / kEnvCardsPage)));
    });
    const shown = Vue.computed(() => (paged.value
      ? nodes.nodeRows.slice((page.value - 1) * kEnvCardsPage, page.value * kEnvCardsPage) : nodes.nodeRows));
    return {c, nodes, risks, page, total, paged, shown, pageSize: kEnvCardsPage};
  },
  template: `
    <div class="node-env-cards">
      <empty-state v-if="!nodes.nodeRows.length" icon="server" :title="c.t.nodeIPsHint"></empty-state>
      <div v-for="row in shown" :key="row.ip" class="node-env-card" :data-ip="row.ip">
        <div class="node-env-card__head">
          <b class="node-env-card__ip">{{ row.ip }}</b>
          <span class="node-env-card__roles">{{ row.rolesLabel || '-' }}</span>
          <status-badge :status="c.badgeStatus(row.status)" :label="row.status"></status-badge>
        </div>
        <node-facts :row="row"></node-facts>
        <div class="node-env-card__foot">
          <span>{{ c.t.checkedAt }}: {{ row.checkTimeText }}</span>
          <el-button size="small" :disabled="!row.hasReport" @click="nodes.viewNodeReport(row)">
            <lucide-icon name="clipboard-list" :size="14"></lucide-icon><span>{{ c.t.checkReport }}</span>
          </el-button>
        </div>
        <div v-for="(risk, i) in risks(row)" :key="i" class="node-env-card__risk"
             :class="{'node-env-card__risk--blocking': risk.blocking}">
          <lucide-icon :name="risk.blocking ? 'triangle-alert' : 'info'" :size="14"></lucide-icon>
          <span>{{ risk.message }}</span>
        </div>
      </div>
      <list-pager v-if="paged" class="node-env-cards__pager" :total="total" :page="page" :page-size="pageSize"
                  @update:page="(p) => (page = p)"></list-pager>
    </div>`,
};

TarsenComponents.NodeReportDrawer = {
  name: 'NodeReportDrawer',
  setup() {
    const c = Vue.inject('console');
    const nodes = useNodes();
    const clusters = useClusters();
    const row = Vue.computed(() => nodes.nodeReportRow);
    const items = Vue.computed(() => (Array.isArray(row.value?.report?.items) ? row.value.report.items : []));
    const risks = Vue.computed(() => (Array.isArray(row.value?.report?.risks) ? row.value.report.risks : []));
    const candidates = Vue.computed(() => (row.value ? nodes.storageRepairCandidates(row.value) : []));
    const repairNeeded = Vue.computed(() => (row.value ? nodes.storageRepairNeeded(row.value) : false));
    const selection = Vue.computed(() => (row.value ? (nodes.storageRepairSelection[row.value.ip] || {}) : {}));
    const noSelection = Vue.computed(() => !row.value || nodes.selectedStorageDevices(row.value).length === 0);
    const setSelected = (device, on) => {
      if (!row.value) return;
      if (!nodes.storageRepairSelection[row.value.ip]) nodes.storageRepairSelection[row.value.ip] = {};
      nodes.storageRepairSelection[row.value.ip][device] = Boolean(on);
    };
    return {c, nodes, clusters, row, items, risks, candidates, repairNeeded, selection, noSelection, setSelected};
  },
  template: `
    <el-drawer :model-value="nodes.nodeReportOpen" @update:model-value="(v) => (nodes.nodeReportOpen = v)"
               :title="c.t.checkReport" size="820px" append-to-body class="node-report-drawer">
      <template v-if="row">
        <div class="node-report__head">
          <b class="node-report__ip">{{ row.ip }}</b>
          <status-badge :status="c.badgeStatus(row.status)" :label="row.status"></status-badge>
          <span class="node-report__summary">{{ row.checkSummary }}</span>
        </div>
        <detail-section :title="c.t.nodeEnvironmentInfo"><node-facts :row="row"></node-facts></detail-section>
        <detail-section :title="c.t.checkItems">
          <alert v-if="!items.length" variant="info" :title="c.t.checkItems" :desc="c.t.noReport"></alert>
          <div v-for="(item, i) in items" :key="i" class="node-report__item">
            <div class="node-report__item-head">
              <b>{{ item.name }}</b>
              <status-badge :status="item.passed ? 'active' : 'error'" :label="item.passed ? c.t.passed : c.t.failed"></status-badge>
            </div>
            <div class="node-report__item-line">{{ c.t.detectedValue }}: {{ nodes.nodeText.checkValue(item.value) }}</div>
            <div class="node-report__item-line">{{ c.t.requiredValue }}: {{ nodes.nodeText.checkValue(item.require) }}</div>
            <div class="node-report__item-msg">{{ item.message }}</div>
          </div>
        </detail-section>
        <detail-section :title="c.t.riskItems">
          <alert v-if="!risks.length" variant="info" :title="c.t.riskItems" desc="-"></alert>
          <div v-for="(risk, i) in risks" :key="i" class="node-report__risk" :data-code="risk.code">
            <div class="node-report__item-head">
              <b>{{ risk.code }}</b>
              <status-badge :status="risk.blocking ? 'error' : 'inactive'" :label="risk.blocking ? c.t.blockingRisk : c.t.warningRisk"></status-badge>
            </div>
            <div class="node-report__item-msg">{{ risk.message }}</div>
            <alert :variant="risk.blocking ? 'warning' : 'info'" :title="nodes.riskAdvice(row, risk).title" :desc="nodes.riskAdvice(row, risk).text"></alert>
            <el-button v-if="nodes.riskAdvice(row, risk).action === 'cleanup'" type="danger" size="small"
                       :disabled="!c.isAdmin || clusters.busy" @click="nodes.cleanupNodeEnvironment(row)">
              <lucide-icon name="eraser" :size="14"></lucide-icon><span>{{ c.t.cleanupNodeEnv }}</span>
            </el-button>
            <el-button v-if="nodes.riskAdvice(row, risk).action === 'storage'" type="warning" size="small"
                       :disabled="!c.isAdmin || clusters.busy || noSelection" @click="nodes.repairNodeStorage(row)">
              <lucide-icon name="hard-drive-download" :size="14"></lucide-icon><span>{{ c.t.storageRepair }}</span>
            </el-button>
          </div>
        </detail-section>
        <detail-section v-if="repairNeeded" :title="c.t.storagePlan">
          <alert v-if="!candidates.length" variant="info" :title="c.t.storagePlan" :desc="c.t.noEligibleDisks"></alert>
          <template v-else>
            <div v-for="d in candidates" :key="d.device" class="node-report__disk" :data-device="d.device">
              <div class="node-report__item-head">
                <el-checkbox :model-value="Boolean(selection[d.device])" @update:model-value="(v) => setSelected(d.device, v)">{{ d.device }}</el-checkbox>
                <status-badge :status="d.willFormat ? 'inactive' : 'active'" :label="d.willFormat ? c.t.willFormatExt4 : c.t.keepFilesystem"></status-badge>
              </div>
              <div class="node-report__item-line">{{ c.t.capacity }} {{ d.totalGB }}G · {{ c.t.available }} {{ d.freeGB }}G · {{ d.formatted ? c.t.formattedDisk : c.t.unformattedDisk }} · {{ c.t.mountTargetAuto }}</div>
            </div>
            <alert variant="warning" :title="c.t.storageRepair" :desc="c.t.storageRepairHint"></alert>
            <el-button type="warning" class="node-report__repair" :disabled="!c.isAdmin || clusters.busy || noSelection" @click="nodes.repairNodeStorage(row)">
              <lucide-icon name="hard-drive-download" :size="14"></lucide-icon><span>{{ c.t.storageRepair }}</span>
            </el-button>
          </template>
        </detail-section>
      </template>
    </el-drawer>`,
};

// The add-node form; the drawer shows it and the wizard may show it inline.
TarsenComponents.AddNodeForm = {
  name: 'AddNodeForm',
  // Shown inline there is nothing to cancel.
  props: {cancellable: {type: Boolean, default: true}},
  emits: ['cancel'],
  setup() {
    const c = Vue.inject('console');
    const nodes = useNodes();
    const clusters = useClusters();
    const canRun = Vue.computed(() => c.isAdmin && !clusters.busy && nodes.nodeDetailLoaded);
    return {c, nodes, canRun};
  },
  template: `
    <el-form class="modern-form add-node-form" label-position="top" @submit.prevent>
      <alert variant="warning" :title="c.t.drainRisk" :desc="c.t.drainRiskDesc"></alert>
      <div class="form-group">
        <div class="form-group__head"><lucide-icon name="server" :size="16"></lucide-icon><span>{{ c.t.nodeRoles }}</span></div>
        <div class="form-hint">{{ c.t.roleAssignment }}</div>
        <div v-for="(r, i) in nodes.addForm.nodeRows" :key="r.id" class="add-node-form__row">
          <el-form-item :label="i === 0 ? c.t.nodeIPs : ''" class="add-node-form__ip">
            <el-input v-model="r.ip" name="node-ip" :placeholder="c.t.nodeIPPlaceholder"></el-input>
          </el-form-item>
          <el-checkbox v-model="r.master" class="add-node-form__master">{{ c.t.masters }}</el-checkbox>
          <el-checkbox v-model="r.etcd" class="add-node-form__etcd">{{ c.t.etcds }}</el-checkbox>
          <el-checkbox v-model="r.worker" class="add-node-form__worker">{{ c.t.workers }}</el-checkbox>
          <el-button link type="danger" :title="c.t.removeNodeRow" :aria-label="c.t.removeNodeRow"
                     :disabled="nodes.addForm.nodeRows.length <= 1" @click="nodes.removeNodeFormRow(r.id)">
            <lucide-icon name="trash-2" :size="14"></lucide-icon>
          </el-button>
        </div>
        <el-button size="small" class="add-node-form__add-row" @click="nodes.addNodeFormRow">
          <lucide-icon name="plus" :size="14"></lucide-icon><span>{{ c.t.addNodeRow }}</span>
        </el-button>
      </div>
      <div class="form-group">
        <div class="form-group__head"><lucide-icon name="key-round" :size="16"></lucide-icon><span>{{ c.t.sshAuth }}</span></div>
        <div class="grid-2">
          <el-form-item :label="c.t.sshUser"><el-input v-model="nodes.addForm.ssh_user" name="node-ssh-user"></el-input></el-form-item>
          <el-form-item :label="c.t.sshPort"><el-input-number v-model="nodes.addForm.ssh_port" :min="1" :max="65535" controls-position="right" class="add-node-form__port"></el-input-number></el-form-item>
        </div>
        <el-form-item :label="c.t.sshAuthType">
          <el-radio-group v-model="nodes.addForm.auth_type" class="radio-segmented">
            <el-radio-button value="password">{{ c.t.sshAuthPassword }}</el-radio-button>
            <el-radio-button value="private_key">{{ c.t.sshAuthPrivateKey }}</el-radio-button>
          </el-radio-group>
        </el-form-item>
        <el-form-item v-if="nodes.addForm.auth_type === 'password'" :label="c.t.sshPassword">
          <el-input v-model="nodes.addForm.password" name="node-ssh-password" type="password" show-password autocomplete="off"></el-input>
        </el-form-item>
        <el-form-item v-else :label="c.t.sshPrivateKeyPath">
          <el-input v-model="nodes.addForm.private_key_path" placeholder="~/.ssh/id_rsa"></el-input>
        </el-form-item>
        <el-form-item :label="c.t.sudoMode"><el-switch v-model="nodes.addForm.sudo" inactive-text="root"></el-switch></el-form-item>
        <el-form-item v-if="nodes.addForm.sudo" :label="c.t.sudoPassword">
          <el-input v-model="nodes.addForm.sudo_password" type="password" show-password autocomplete="off"></el-input>
        </el-form-item>
        <div class="grid-2">
          <el-form-item :label="c.t.xpuMode">
            <el-select v-model="nodes.addForm.xpu_mode" class="add-node-form__xpu-mode">
              <el-option label="none" value=""></el-option>
              <el-option v-for="m in nodes.xpuModeOptions" :key="m" :label="m" :value="m"></el-option>
            </el-select>
          </el-form-item>
          <el-form-item :label="c.t.xpuType">
            <el-select v-model="nodes.addForm.xpu_type" filterable clearable class="add-node-form__xpu-type">
              <el-option v-for="x in nodes.xpuTypeOptions" :key="x" :label="x" :value="x"></el-option>
            </el-select>
          </el-form-item>
        </div>
      </div>
      <div class="form-actions">
        <el-button v-if="cancellable" @click="$emit('cancel')">{{ c.t.cancel }}</el-button>
        <el-button class="add-node-form__test" :disabled="!canRun" :loading="c.submitting.testAddNodeSSH" @click="nodes.testAddNodeSSH">
          <lucide-icon name="plug" :size="14"></lucide-icon><span>{{ c.t.testConnectivity }}</span>
        </el-button>
        <el-button type="primary" class="add-node-form__submit" :disabled="!canRun" :loading="c.submitting.submitAddNode" @click="nodes.submitAddNode">{{ c.t.submitAdd }}</el-button>
      </div>
    </el-form>`,
};

TarsenComponents.AddNodeDrawer = {
  name: 'AddNodeDrawer',
  setup() {
    return {c: Vue.inject('console'), nodes: useNodes()};
  },
  template: `
    <el-drawer :model-value="nodes.addNodeDrawerOpen" @update:model-value="(v) => (nodes.addNodeDrawerOpen = v)"
               :title="c.t.addNode" size="560px" append-to-body class="add-node-drawer">
      <add-node-form @cancel="nodes.addNodeDrawerOpen = false"></add-node-form>
    </el-drawer>`,
};

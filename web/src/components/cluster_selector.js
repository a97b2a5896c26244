// The selector of the cluster the cluster pages work on.
import * as Vue from 'vue';

import {useClusters} from '../lib/clusters.js';
import {TarsenComponents} from './registry.js';

TarsenComponents.ClusterSelector = {
  name: 'ClusterSelector',
  setup() {
    return {c: Vue.inject('console'), clusters: useClusters()};
  },
  template: `
    <el-select class="cluster-selector" :model-value="clusters.selectedClusterId" :placeholder="c.t.selectedCluster"
               @change="clusters.selectCluster" style="width: 220px">
      <el-option v-for="row in clusters.list" :key="row.id" :label="row.name" :value="row.id"></el-option>
    </el-select>`,
};

// Master, etcd and worker counts of the selected cluster.
TarsenComponents.RoleGrid = {
  name: 'RoleGrid',
  setup() {
    return {c: Vue.inject('console'), clusters: useClusters()};
  },
  template: `
    <div class="role-grid">
      <div class="role-grid__cell"><span class="role-grid__label">{{ c.t.masterRole }}</span><span class="role-grid__value">{{ clusters.roleDistribution.master }}</span></div>
      <div class="role-grid__cell"><span class="role-grid__label">{{ c.t.etcdRole }}</span><span class="role-grid__value">{{ clusters.roleDistribution.etcd }}</span></div>
      <div class="role-grid__cell"><span class="role-grid__label">{{ c.t.workerRole }}</span><span class="role-grid__value">{{ clusters.roleDistribution.worker }}</span></div>
    </div>`,
};

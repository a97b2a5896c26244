// The cluster creation form: the cluster, its maintenance node and network
// mode. The "Add cluster" drawer holds it; the operation wizard shows it
// inline, where there is nothing to cancel.
import * as Vue from 'vue';

import {useClusters} from '../lib/clusters.js';
import {TarsenComponents} from './registry.js';

TarsenComponents.ClusterCreateForm = {
  name: 'ClusterCreateForm',
  props: {inline: {type: Boolean, default: false}},
  emits: ['cancel'],
  setup() {
    return {c: Vue.inject('console'), clusters: useClusters()};
  },
  template: `
    <el-form class="modern-form" label-position="top" @submit.prevent>
      <div class="form-group">
        <div class="form-group__head"><lucide-icon name="boxes" :size="16"></lucide-icon><span>{{ c.t.clusterName }}</span></div>
        <el-form-item :label="c.t.clusterName"><el-input v-model="clusters.clusterForm.name" name="cluster-name" placeholder="cluster-prod-01"></el-input></el-form-item>
        <el-form-item :label="c.t.description"><el-input v-model="clusters.clusterForm.description" type="textarea" :autosize="{minRows: 2, maxRows: 4}"></el-input></el-form-item>
        <el-form-item :label="c.t.tags"><el-input v-model="clusters.clusterForm.tagsText" type="textarea" :autosize="{minRows: 1, maxRows: 3}" :placeholder="c.t.csvNewline"></el-input></el-form-item>
      </div>
      <div class="form-group">
        <div class="form-group__head"><lucide-icon name="server" :size="16"></lucide-icon><span>{{ c.t.maintenanceNode }}</span></div>
        <el-form-item :label="c.t.maintenanceHost"><el-input v-model="clusters.clusterForm.maintenance.host" name="maintenance-host" placeholder="192.168.1.10"></el-input></el-form-item>
        <div class="grid-2">
          <el-form-item :label="c.t.sshUser"><el-input v-model="clusters.clusterForm.maintenance.ssh.ssh_user" name="ssh-user"></el-input></el-form-item>
          <el-form-item :label="c.t.sshPort"><el-input-number v-model="clusters.clusterForm.maintenance.ssh.ssh_port" :min="1" :max="65535" controls-position="right"></el-input-number></el-form-item>
        </div>
        <el-form-item :label="c.t.sshAuthType">
          <el-radio-group v-model="clusters.clusterForm.maintenance.ssh.auth_type" class="radio-segmented">
            <el-radio-button value="password">{{ c.t.sshAuthPassword }}</el-radio-button>
            <el-radio-button value="private_key">{{ c.t.sshAuthPrivateKey }}</el-radio-button>
          </el-radio-group>
        </el-form-item>
        <el-form-item v-if="clusters.clusterForm.maintenance.ssh.auth_type === 'password'" :label="c.t.sshPassword">
          <el-input v-model="clusters.clusterForm.maintenance.ssh.password" name="ssh-password" type="password" show-password autocomplete="off"></el-input>
        </el-form-item>
        <el-form-item v-else :label="c.t.sshPrivateKeyPath">
          <el-input v-model="clusters.clusterForm.maintenance.ssh.private_key_path" placeholder="~/.ssh/id_rsa"></el-input>
        </el-form-item>
        <el-form-item :label="c.t.sudoMode">
          <el-switch v-model="clusters.clusterForm.maintenance.ssh.sudo" inactive-text="root"></el-switch>
        </el-form-item>
        <el-form-item v-if="clusters.clusterForm.maintenance.ssh.sudo" :label="c.t.sudoPassword">
          <el-input v-model="clusters.clusterForm.maintenance.ssh.sudo_password" type="password" show-password autocomplete="off"></el-input>
        </el-form-item>
        <el-button :disabled="!c.isAdmin || clusters.busy || !clusters.clusterForm.maintenance.host"
                   :loading="c.submitting.testMaintenanceSSH" @click="clusters.testMaintenanceSSH">
          <lucide-icon name="plug" :size="14"></lucide-icon><span>{{ c.t.testConnectivity }}</span>
        </el-button>
      </div>
      <div class="form-group">
        <div class="form-group__head"><lucide-icon name="globe" :size="16"></lucide-icon><span>{{ c.t.accessMode }}</span></div>
        <el-radio-group v-model="clusters.clusterForm.maintenance.access_mode" class="radio-segmented">
          <el-radio-button value="online">{{ c.t.onlineMode }}</el-radio-button>
          <el-radio-button value="offline">{{ c.t.offlineMode }}</el-radio-button>
        </el-radio-group>
        <alert v-if="clusters.clusterForm.maintenance.access_mode === 'offline'" variant="warning"
               :title="c.t.offlineModeReminderTitle" :desc="c.t.offlineModeReminderDesc" class="cluster-create-drawer__offline"></alert>
        <el-form-item :label="c.t.installerDir" class="cluster-create-drawer__installer"><el-input v-model="clusters.clusterForm.maintenance.installer_dir"></el-input></el-form-item>
      </div>
      <div class="form-actions">
        <el-button v-if="!inline" @click="$emit('cancel')">{{ c.t.cancel }}</el-button>
        <el-button type="primary" class="cluster-create-drawer__submit" :loading="clusters.clusterSubmitting"
                   :disabled="!c.isAdmin || clusters.busy || clusters.clusterSubmitting" @click="clusters.createCluster">{{ c.t.addCluster }}</el-button>
      </div>
    </el-form>`,
};

TarsenComponents.ClusterCreateDrawer = {
  name: 'ClusterCreateDrawer',
  setup() {
    return {c: Vue.inject('console'), clusters: useClusters()};
  },
  template: `
    <el-drawer :model-value="clusters.clusterDrawerOpen" @update:model-value="(v) => (clusters.clusterDrawerOpen = v)"
               :title="c.t.addCluster" size="640px" append-to-body class="cluster-create-drawer">
      <cluster-create-form @cancel="clusters.clusterDrawerOpen = false"></cluster-create-form>
    </el-drawer>`,
};

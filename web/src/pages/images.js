// The Image Repositories page: Harbor records of the project, their install
// drawer, and the services and images views of installed ones.
// Four labelled link buttons.
import * as Vue from 'vue';

import {useClusters} from '../lib/clusters.js';
import {useImages} from '../lib/images_copies.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

const kImageOperationsWidth = 260;

TarsenPages['images'] = consolePage(`
  <div class="page page--images">
    <header-box :title="t.imageManagement" :subtitle="t.imageRepositoryListDesc">
      <template #actions>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
        <el-button v-if="isAdmin" type="primary" class="images__create" :disabled="!images.imageServiceClusterOptions.length"
                   @click="images.openImageRepositoryDrawer(null)"><lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.createImageRepository }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="info" :title="t.readonly" :desc="t.noPermission"></alert>
      <alert v-if="!images.imageServiceClusterOptions.length" variant="warning" class="images__no-cluster"
             :title="t.noPreparedCluster" :desc="t.imageServiceClusterHint"></alert>
      <data-table :data="images.imageRepositoryRows" :columns="columns" :empty-text="t.empty" :show-pagination="false"
                  :operations-label="t.operations" :operations-width="operationsWidth">
        <template #status="{ row }"><status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge></template>
        <template #operations="{ row }"><table-actions :actions="rowActions(row)" :max="4"></table-actions></template>
      </data-table>
    </div>

    <el-drawer v-model="images.imageServiceDrawerOpen" :title="drawerTitle" size="820px" append-to-body class="image-repo-drawer">
      <el-form class="modern-form" label-position="top" :disabled="images.imageServiceFormLocked" @submit.prevent>
        <alert v-if="images.imageServiceFormLocked" variant="info" :title="t.imageRepositoryLocked"
               :desc="images.imageServiceRow?.service_command || ''"></alert>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="boxes" :size="16"></lucide-icon><span>{{ t.sourceCluster }}</span><span class="form-group__hint">{{ t.imageServiceClusterHint }}</span></div>
          <div class="grid-2">
            <el-form-item :label="t.imageRepositoryName"><el-input v-model="images.imageServiceForm.name" name="repo-name"></el-input></el-form-item>
            <el-form-item :label="t.selectedCluster">
              <el-select :model-value="images.imageServiceForm.cluster_id" @change="images.selectImageServiceCluster" class="image-repo-drawer__cluster">
                <el-option v-for="c in images.imageServiceClusterOptions" :key="c.id" :value="c.id" :label="c.name + ' · ' + c.status"></el-option>
              </el-select>
            </el-form-item>
          </div>
          <el-form-item :label="t.maintenanceHost"><el-input :model-value="images.imageServiceMaintenanceHost || '-'" readonly></el-input></el-form-item>
          <div class="kv-summary">
            <div><span>{{ t.status }}</span><b>{{ images.imageServiceForm.status || images.imageServiceSelectedCluster?.status || '-' }}</b></div>
            <div><span>{{ t.installerDir }}</span><b>{{ images.imageServiceMaintenance.installer_dir || images.imageServiceRow?.installer_dir || '-' }}</b></div>
            <div><span>{{ t.solvaneCopyPath }}</span><b class="image-repo-drawer__solvane">{{ images.imageServiceRow?.solvane_dir || images.imageServiceSolvanePath }}</b></div>
          </div>
        </div>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="server" :size="16"></lucide-icon><span>{{ t.deploymentNode }}</span><span class="form-group__hint">{{ t.copiedMaintenanceConfig }}</span></div>
          <el-radio-group :model-value="images.imageServiceForm.use_maintenance_host" @change="images.setImageServiceDeployChoice" class="radio-segmented">
            <el-radio-button :value="true">{{ t.useMaintenanceHost }}</el-radio-button>
            <el-radio-button :value="false">{{ t.customDeploymentNode }}</el-radio-button>
          </el-radio-group>
          <el-form-item :label="t.deploymentHost">
            <el-input v-if="images.imageServiceForm.use_maintenance_host" :model-value="images.imageServiceDeployHost || '-'" readonly></el-input>
            <el-input v-else v-model="images.imageServiceForm.host" name="repo-host" placeholder="192.168.1.20"></el-input>
          </el-form-item>
          <template v-if="!images.imageServiceForm.use_maintenance_host">
            <div class="grid-2">
              <el-form-item :label="t.sshUser"><el-input v-model="images.imageServiceForm.ssh_user"></el-input></el-form-item>
              <el-form-item :label="t.sshPort"><el-input-number v-model="images.imageServiceForm.ssh_port" :min="1" :max="65535" controls-position="right"></el-input-number></el-form-item>
            </div>
            <el-form-item :label="t.sshAuthType">
              <el-radio-group v-model="images.imageServiceForm.auth_type" class="radio-segmented">
                <el-radio-button value="password">{{ t.sshAuthPassword }}</el-radio-button>
                <el-radio-button value="private_key">{{ t.sshAuthPrivateKey }}</el-radio-button>
              </el-radio-group>
            </el-form-item>
            <el-form-item v-if="images.imageServiceForm.auth_type === 'password'" :label="t.sshPassword">
              <el-input v-model="images.imageServiceForm.password" type="password" show-password autocomplete="off"></el-input>
            </el-form-item>
            <el-form-item v-else :label="t.sshPrivateKeyPath"><el-input v-model="images.imageServiceForm.private_key_path" placeholder="~/.ssh/id_rsa"></el-input></el-form-item>
            <el-form-item :label="t.sudoMode"><el-switch v-model="images.imageServiceForm.sudo" inactive-text="root"></el-switch></el-form-item>
            <el-form-item v-if="images.imageServiceForm.sudo" :label="t.sudoPassword">
              <el-input v-model="images.imageServiceForm.sudo_password" type="password" show-password autocomplete="off"></el-input>
            </el-form-item>
          </template>
        </div>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="hard-drive" :size="16"></lucide-icon><span>{{ t.imageServiceInstall }}</span></div>
          <div class="grid-2">
            <el-form-item :label="t.managementIP"><el-input v-model="images.imageServiceForm.listen_host" name="repo-listen-host" :placeholder="images.imageServiceDeployHost || '192.168.1.20'"></el-input></el-form-item>
            <el-form-item :label="t.listenPort"><el-input-number v-model="images.imageServiceForm.listen_port" :min="1" :max="65535" controls-position="right"></el-input-number></el-form-item>
            <el-form-item :label="t.adminPassword"><el-input v-model="images.imageServiceForm.admin_pass" type="password" show-password autocomplete="new-password"></el-input></el-form-item>
            <el-form-item :label="t.mountDir"><el-input v-model="images.imageServiceForm.mount_dir" name="repo-mount-dir" placeholder="/data"></el-input></el-form-item>
          </div>
          <el-form-item :label="t.dataVolume"><el-input v-model="images.imageServiceForm.data_volume" name="repo-data-volume" :placeholder="images.imageServiceDataVolume"></el-input></el-form-item>
        </div>
        <div v-if="!images.imageServiceFormLocked" class="form-group">
          <div class="form-group__head"><lucide-icon name="database" :size="16"></lucide-icon><span>{{ t.selectedDisk }}</span><span class="form-group__hint">{{ images.imageServiceForm.device || t.selectDiskFirst }}</span></div>
          <el-table :data="images.imageServiceDiskRows" v-loading="images.imageServiceProbing" class="image-repo-drawer__disks"
                    :empty-text="t.empty" @row-click="images.selectImageServiceDisk">
            <el-table-column :label="t.selectedDisk" width="70">
              <template #default="{ row }"><el-radio :model-value="images.imageServiceForm.device" :value="row.device" @change="images.selectImageServiceDisk(row)">{{ '' }}</el-radio></template>
            </el-table-column>
            <el-table-column :label="t.selectedDisk" prop="device" min-width="120"></el-table-column>
            <el-table-column :label="t.blockType" prop="block_type" width="90"></el-table-column>
            <el-table-column :label="t.formatStatus" prop="filesystemText" width="120"></el-table-column>
            <el-table-column :label="t.mountPoint" prop="mountText" min-width="140"></el-table-column>
            <el-table-column :label="t.totalSpace" prop="totalText" width="90"></el-table-column>
            <el-table-column :label="t.freeSpace" prop="freeText" width="90"></el-table-column>
          </el-table>
        </div>
      </el-form>
      <div class="form-actions">
        <el-button @click="images.imageServiceDrawerOpen = false">{{ t.cancel }}</el-button>
        <template v-if="!images.imageServiceFormLocked">
          <el-button class="image-repo-drawer__probe" :loading="images.imageServiceProbing" :disabled="!isAdmin || !images.imageServiceSelectedCluster"
                     @click="images.probeImageServiceDisks">{{ t.getDisks }}</el-button>
          <el-button class="image-repo-drawer__save" :loading="images.imageServiceSaving" :disabled="!isAdmin || !images.imageServiceSelectedCluster"
                     @click="images.saveImageRepositoryConfig">{{ t.save }}</el-button>
          <el-button type="primary" class="image-repo-drawer__install" :loading="images.imageServiceInstalling"
                     :disabled="!isAdmin || !images.imageServiceSelectedCluster || clusters.busy" @click="images.installImageService">{{ t.installHarbor }}</el-button>
        </template>
      </div>
    </el-drawer>

    <el-drawer v-model="images.imageServicesDrawerOpen" :title="t.viewServices" size="720px" append-to-body class="image-services-drawer">
      <div class="form-group__head"><span>{{ images.imageRepositoryViewRow?.name || t.imageManagement }}</span><span class="form-group__hint">{{ images.imageRepositoryViewRow?.deploy_host || '' }}</span></div>
      <div class="log-box" v-loading="images.imageRepositoryViewLoading">
        <div>$ {{ images.imageRepositoryServicesOutput?.command || images.imageRepositoryViewRow?.service_command || 'docker-compose ps' }}</div>
        <pre v-if="images.imageRepositoryServicesOutput?.stdout">{{ images.imageRepositoryServicesOutput.stdout }}</pre>
        <pre v-if="images.imageRepositoryServicesOutput?.stderr" class="log-box__error">{{ images.imageRepositoryServicesOutput.stderr }}</pre>
        <div v-if="images.imageRepositoryServicesOutput">exit {{ images.imageRepositoryServicesOutput.exit_code ?? 0 }}</div>
      </div>
    </el-drawer>

    <el-drawer v-model="images.imageImagesDrawerOpen" :title="t.viewImages" size="960px" append-to-body class="image-images-drawer">
      <div class="form-group__head"><span>{{ images.imageRepositoryViewRow?.name || t.imageRepositoryImages }}</span><span class="form-group__hint">library</span></div>
      <div class="kv-summary">
        <div><span>{{ t.harborEndpoint }}</span><b>{{ imagesOut.endpoint || imagesOut.registry || listenOf(images.imageRepositoryViewRow) }}</b></div>
        <div><span>{{ t.imageRepositoryImages }}</span><b>{{ imagesOut.image_count ?? images.imageRepositoryImageRows.length }}</b></div>
        <div><span>{{ t.deploymentHost }}</span><b>{{ images.imageRepositoryViewRow?.deploy_host || '-' }}</b></div>
      </div>
      <alert v-if="imagesOut.error || (imagesOut.exit_code && imagesOut.exit_code !== 0)" variant="warning"
             :title="imagesOut.error || t.error" :desc="imagesOut.stderr || ''"></alert>
      <el-table :data="images.imageRepositoryImageRows" v-loading="images.imageRepositoryViewLoading" :empty-text="t.noLibraryImages">
        <el-table-column :label="t.repositoryName" prop="repositoryText" min-width="220"></el-table-column>
        <el-table-column :label="t.imageTag" prop="tagText" min-width="150"></el-table-column>
        <el-table-column :label="t.digest" prop="digestText" min-width="220"></el-table-column>
        <el-table-column :label="t.imageSize" prop="sizeText" width="110"></el-table-column>
        <el-table-column :label="t.pushedAt" prop="pushedAtText" min-width="180"></el-table-column>
        <el-table-column :label="t.error" prop="error" min-width="220"></el-table-column>
      </el-table>
    </el-drawer>
  </div>`, {
  setupPage(ctx) {
    const clusters = useClusters();
    const images = useImages();
    // The name and the status stay in view beside each other while the
    // other columns scroll under the fixed operations.
    const columns = Vue.computed(() => [
      {label: ctx.t.imageRepositoryName, prop: 'name', minWidth: 180, fixed: 'left'},
      {label: ctx.t.sourceCluster, prop: 'clusterText', minWidth: 170},
      {label: ctx.t.deploymentHost, prop: 'deploy_host', minWidth: 150},
      {label: ctx.t.listenAddress, prop: 'listenText', minWidth: 150},
      {label: ctx.t.storagePath, prop: 'storageText', minWidth: 220},
      {label: ctx.t.status, slot: 'status', width: 130, fixed: 'left'},
      {label: ctx.t.updatedAt, prop: 'updatedAtText', minWidth: 160},
    ]);
    const drawerTitle = Vue.computed(() => {
      let head = ctx.t.configure;
      if (!images.imageServiceRow && !images.imageServiceForm.id) head = ctx.t.createImageRepository;
      else if (images.imageServiceFormLocked) head = ctx.t.view;
      return `${head} · ${ctx.t.imageManagement}`;
    });
    const imagesOut = Vue.computed(() => images.imageRepositoryImagesOutput || {});
    const listenOf = (row) => {
      if (!row?.listen_host) return '-';
      return `${row.listen_host}:${row.listen_port || 8090}`;
    };
    const rowActions = (row) => images.imageRepositoryActions(row);
    return {
      ...fromShell(ctx, 't', 'reloadAll', 'isAdmin', 'badgeStatus'),
      clusters, images, columns, drawerTitle, imagesOut, listenOf, rowActions,
      operationsWidth: kImageOperationsWidth,
    };
  },
});

// The Image Copy page: the project's copy tasks with their source and target
// images, the copy drawer, and the drawers of the image catalog (sources,
// image records, builds), which other parts of the console open.
import * as Vue from 'vue';

import {useImages} from '../lib/images_copies.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

// "View logs" and "Cancel / Delete" with their icons, side by side.
const kImageCopyOperationsWidth = 210;

TarsenPages['image-sources'] = consolePage(`
  <div class="page page--image-sources">
    <header-box :title="t.imageSources">
      <template #actions>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
        <el-button v-if="isAdmin" type="primary" class="image-copy__open" @click="images.openImageCopyDrawer">
          <lucide-icon name="copy" :size="14"></lucide-icon><span>{{ t.copyImage }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <data-table :data="images.imageCopyTaskRows" :columns="columns" :empty-text="t.empty" :show-pagination="false"
                  :operations-label="t.operations" :operations-width="operationsWidth" class="image-copy__tasks">
        <template #status="{ row }"><status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge></template>
        <template #operations="{ row }"><table-actions :actions="rowActions(row)"></table-actions></template>
      </data-table>
    </div>

    <el-drawer v-model="images.imageCopyDrawerOpen" :title="t.copyImage" size="620px" append-to-body class="image-copy-drawer">
      <alert v-if="!images.installedImageRepositoryOptions.length" variant="warning" class="image-copy-drawer__none"
             :title="t.noInstalledImageRepository" :desc="t.imageRepositoryListDesc"></alert>
      <el-form class="modern-form" label-position="top" @submit.prevent>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="copy" :size="16"></lucide-icon><span>{{ t.copyImage }}</span></div>
          <div class="form-hint">{{ t.copyImageDesc }}</div>
          <el-form-item :label="t.sourceImageAddress">
            <el-input v-model="images.imageCopyForm.source_image" name="copy-source-image"
                      placeholder="registry.example.com/library/model:latest"></el-input>
          </el-form-item>
          <el-form-item :label="t.sourceAuth">
            <el-radio-group v-model="images.imageCopyForm.source_auth_type" class="radio-segmented image-copy-drawer__auth">
              <el-radio-button value="none">{{ t.sourceAuthNone }}</el-radio-button>
              <el-radio-button value="basic">{{ t.sourceAuthBasic }}</el-radio-button>
              <el-radio-button value="bearer">{{ t.sourceAuthBearer }}</el-radio-button>
            </el-radio-group>
          </el-form-item>
          <div v-if="images.imageCopyForm.source_auth_type === 'basic'" class="grid-2">
            <el-form-item :label="t.username"><el-input v-model="images.imageCopyForm.source_username" name="copy-source-username" autocomplete="off"></el-input></el-form-item>
            <el-form-item :label="t.password">
              <el-input v-model="images.imageCopyForm.source_password" name="copy-source-password" type="password" show-password autocomplete="new-password"></el-input>
            </el-form-item>
          </div>
          <el-form-item v-if="images.imageCopyForm.source_auth_type === 'bearer'" label="Bearer token">
            <el-input v-model="images.imageCopyForm.source_token" name="copy-source-token" type="password" show-password autocomplete="new-password"></el-input>
          </el-form-item>
          <el-checkbox v-model="images.imageCopyForm.source_tls_skip_verify" class="image-copy-drawer__tls">TLS skip verify</el-checkbox>
        </div>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="database" :size="16"></lucide-icon><span>{{ t.targetImageRepository }}</span></div>
          <div class="form-hint">{{ t.targetAuthAutoFilled }}</div>
          <el-form-item :label="t.targetImageRepository">
            <el-select v-model="images.imageCopyForm.target_repository_id" filterable class="image-copy-drawer__target">
              <el-option v-for="r in images.installedImageRepositoryOptions" :key="r.id" :value="r.id" :label="images.imageRepositoryOptionLabel(r)"></el-option>
            </el-select>
          </el-form-item>
          <div class="grid-3">
            <el-form-item :label="t.targetNamespace"><el-input :model-value="images.imageCopyNamespace" readonly name="copy-target-namespace"></el-input></el-form-item>
            <el-form-item :label="t.targetModelName"><el-input v-model="images.imageCopyForm.target_model_name" name="copy-target-model" placeholder="model-name"></el-input></el-form-item>
            <el-form-item :label="t.targetTag"><el-input v-model="images.imageCopyForm.target_tag" name="copy-target-tag" placeholder="latest"></el-input></el-form-item>
          </div>
        </div>
      </el-form>
      <div class="form-actions">
        <el-button @click="images.imageCopyDrawerOpen = false">{{ t.cancel }}</el-button>
        <el-button type="primary" class="image-copy-drawer__submit" :loading="images.imageCopySubmitting"
                   :disabled="!isAdmin || !images.installedImageRepositoryOptions.length" @click="images.submitImageCopy">
          <lucide-icon name="copy" :size="14"></lucide-icon><span>{{ t.copyImage }}</span></el-button>
      </div>
    </el-drawer>

    <catalog-drawer v-model="images.imageSourceDrawerOpen" :title="images.imageSourceForm.id ? t.edit : t.createImageSource" size="560px"
                    block="image-source-drawer" icon="database-zap" :heading="t.imageSources"
                    :saving="images.imageSourceSaving" :disabled="!isAdmin" @save="images.saveImageSource">
      <div class="grid-2">
        <el-form-item :label="t.sourceName"><el-input v-model="images.imageSourceForm.name" name="source-name"></el-input></el-form-item>
        <el-form-item :label="t.imageSourceProvider">
          <el-select v-model="images.imageSourceForm.provider" filterable class="image-source-drawer__provider">
            <el-option v-for="o in images.imageSourceProviderOptions" :key="o.value" :value="o.value" :label="o.label"></el-option>
          </el-select>
        </el-form-item>
      </div>
      <el-form-item :label="t.registryURL">
        <el-input v-model="images.imageSourceForm.registry_url" name="source-registry-url" placeholder="https://registry.example.com"></el-input>
      </el-form-item>
      <div class="form-hint">{{ t.registryPrivateHint }} registry-vpc.cn-hangzhou.aliyuncs.com</div>
      <el-form-item :label="t.authType">
        <el-radio-group v-model="images.imageSourceForm.auth_type" class="radio-segmented image-source-drawer__auth">
          <el-radio-button value="none">none</el-radio-button>
          <el-radio-button value="basic">basic</el-radio-button>
          <el-radio-button value="bearer">bearer</el-radio-button>
        </el-radio-group>
      </el-form-item>
      <div v-if="images.imageSourceForm.auth_type === 'basic'" class="grid-2">
        <el-form-item :label="t.username"><el-input v-model="images.imageSourceForm.username" name="source-username" autocomplete="off"></el-input></el-form-item>
        <el-form-item :label="t.password">
          <el-input v-model="images.imageSourceForm.password" name="source-password" type="password" show-password autocomplete="new-password"></el-input>
        </el-form-item>
      </div>
      <el-form-item v-if="images.imageSourceForm.auth_type === 'bearer'" label="Bearer token">
        <el-input v-model="images.imageSourceForm.bearer_token" name="source-bearer-token" type="password" show-password autocomplete="new-password"></el-input>
      </el-form-item>
      <el-checkbox v-model="images.imageSourceForm.tls_skip_verify" class="image-source-drawer__tls">TLS skip verify</el-checkbox>
    </catalog-drawer>

    <catalog-drawer v-model="images.imageRecordDrawerOpen" :title="images.imageForm.id ? t.edit : t.createImage" size="520px"
                    block="image-record-drawer" icon="image" :heading="t.imageName"
                    :saving="images.imageRecordSaving" :disabled="!isAdmin" @save="images.saveImageRecord">
      <el-form-item :label="t.imageSources">
        <el-select v-model="images.imageForm.source_id" clearable filterable class="image-record-drawer__source">
          <el-option v-for="s in images.imageSourceRows" :key="s.id" :value="s.id" :label="s.name"></el-option>
        </el-select>
      </el-form-item>
      <el-form-item :label="t.imageName"><el-input v-model="images.imageForm.name" name="image-name"></el-input></el-form-item>
      <el-form-item :label="t.repository"><el-input v-model="images.imageForm.repository" name="image-repository"></el-input></el-form-item>
      <div class="grid-2">
        <el-form-item label="Tag"><el-input v-model="images.imageForm.tag" name="image-tag"></el-input></el-form-item>
        <el-form-item label="Digest"><el-input v-model="images.imageForm.digest" name="image-digest"></el-input></el-form-item>
      </div>
      <el-form-item :label="t.description">
        <el-input v-model="images.imageForm.description" type="textarea" :autosize="{minRows: 3, maxRows: 6}" name="image-description"></el-input>
      </el-form-item>
    </catalog-drawer>

    <catalog-drawer v-model="images.imageBuildDrawerOpen" :title="images.imageBuildForm.id ? t.edit : t.createBuild" size="620px"
                    block="image-build-drawer" icon="hammer" :heading="t.buildName"
                    :saving="images.imageBuildSaving" :disabled="!isAdmin" @save="images.saveImageBuild">
      <el-form-item :label="t.buildName"><el-input v-model="images.imageBuildForm.name" name="build-name"></el-input></el-form-item>
      <div class="grid-2">
        <el-form-item :label="t.sourceImage"><el-input v-model="images.imageBuildForm.source_image" name="build-source-image"></el-input></el-form-item>
        <el-form-item :label="t.targetImage"><el-input v-model="images.imageBuildForm.target_image" name="build-target-image"></el-input></el-form-item>
      </div>
      <el-form-item label="Dockerfile">
        <el-input v-model="images.imageBuildForm.dockerfile" type="textarea" :autosize="{minRows: 8, maxRows: 16}" name="build-dockerfile"></el-input>
      </el-form-item>
    </catalog-drawer>
  </div>`, {
  setupPage(ctx) {
    const images = useImages();
    const columns = Vue.computed(() => [
      {label: 'ID', prop: 'id', width: 80},
      {label: ctx.t.sourceImage, prop: 'sourceImageText', minWidth: 260},
      {label: ctx.t.targetImage, prop: 'targetImageText', minWidth: 260},
      {label: ctx.t.status, slot: 'status', width: 120},
      {label: ctx.t.startedBy, prop: 'started_by', width: 130},
      {label: ctx.t.startedAt, prop: 'startedAtText', minWidth: 170},
      {label: ctx.t.finishedAt, prop: 'finishedAtText', minWidth: 170},
    ]);
    // The label stays as the button's tooltip and accessible name.
    return {
      ...fromShell(ctx, 't', 'reloadAll', 'isAdmin', 'badgeStatus'),
      images, columns, rowActions: images.imageCopyTaskActions, operationsWidth: kImageCopyOperationsWidth,
    };
  },
});

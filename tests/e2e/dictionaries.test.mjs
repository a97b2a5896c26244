// The console's dictionaries, loaded from the source files the page is built
// from: en and zh carry the same keys, exactly the listed ones, every Chinese
// text is written, and fr is English with its French texts on top. Keys outside the list are tolerated only while some
// console source still reads them, so a stale key cannot linger.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath, pathToFileURL} from 'node:url';

const webSrc = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/src');
const manifest = JSON.parse(fs.readFileSync(path.join(webSrc, 'manifest.json'), 'utf8'));
const i18nFiles = manifest.scripts.filter((f) => f.startsWith('i18n/'));
const otherSources = [...manifest.scripts.filter((f) => !f.startsWith('i18n/')), 'index.html']
    .filter((f) => fs.existsSync(path.join(webSrc, f)))
    .map((f) => fs.readFileSync(path.join(webSrc, f), 'utf8'));

// The sources are ES modules (web/package.json says so), imported as the
// page imports them.
async function loadDictionaries() {
  const {TarsenI18n} = await import(pathToFileURL(path.join(webSrc, 'i18n/index.js')).href);
  return TarsenI18n.build();
}
const {en, zh, fr} = await loadDictionaries();

// Every key of the console, in dictionary order.
const listedKeys = [
  'search', 'discover', 'overview', 'initCluster', 'nodes', 'appLabel', 'components', 'tasks',
  'management', 'users', 'signOut', 'loginTitle', 'setupTitle', 'username', 'password', 'login',
  'createAdmin', 'clusterStatus', 'totalClusters', 'activeClusters', 'totalNodes',
  'activeComponents', 'latestTask', 'noCluster', 'noClusterHint', 'noNodes', 'startInit',
  'refresh', 'addNode', 'activate', 'viewLogs', 'remove', 'forceRemove', 'forceRetry',
  'createUser', 'disable', 'role', 'status', 'ip', 'roles', 'sshUser', 'sshPort', 'xpuMode',
  'xpuType', 'masters', 'etcds', 'workers', 'cidr', 'serviceCIDR', 'clusterCIDR', 'portRange',
  'maxPods', 'externalEIP', 'dnsDomain', 'kubeletRoot', 'containerdRoot', 'sshPassword',
  'sshAuthType', 'sshAuthPassword', 'sshAuthPrivateKey', 'sshPrivateKeyPath', 'testConnectivity',
  'sudoMode', 'sudoPassword', 'manualAdvance', 'submitInit', 'submitAdd', 'componentDevice',
  'componentMonitor', 'componentDB', 'componentJupyter', 'componentTools', 'componentK8sMonitor',
  'componentOSC', 'componentRDMA', 'variant', 'dbConn', 'dbToken', 'serverPort', 'proxyPort',
  'taskType', 'taskPhase', 'errorMessage', 'command', 'startedBy', 'startedAt', 'finishedAt',
  'updatedAt', 'operations', 'noPermission', 'confirmation', 'cancel', 'close', 'confirm', 'empty',
  'createdAt', 'dbData', 'installDB', 'clusterName', 'clusters', 'addCluster', 'description',
  'tags', 'selectedCluster', 'maintenanceNode', 'maintenanceHost', 'accessMode', 'onlineMode',
  'offlineMode', 'offlineModeReminderTitle', 'offlineModeReminderDesc', 'resourcesResourceURL',
  'kubeResourcesBaseURL', 'installerDir', 'allStatus', 'clusterSearch', 'viewNodes', 'recentLogs',
  'nodeRoles', 'nodeIPs', 'nodeIPsHint', 'nodeIPPlaceholder', 'addNodeRow', 'removeNodeRow',
  'roleAssignment', 'missingNodeRole', 'duplicateNodeIP', 'openTerminal', 'webTerminal',
  'terminalCommand', 'terminalWelcome', 'terminalConnecting', 'terminalConnected',
  'terminalDisconnected', 'terminalMissingRuntime', 'runCommand', 'clearTerminal',
  'maintenanceNodeLocked', 'sshAuth', 'network', 'dataPaths', 'readonly', 'runningTask',
  'destroyCluster', 'error', 'csvNewline', 'drainRisk', 'drainRiskDesc', 'adminDesc', 'viewDesc',
  'loginHeroTitle', 'loginHeroDesc', 'efficientComputing', 'dataSecurity', 'intelligentAnalysis',
  'processManagement', 'home', 'accountLogin', 'tabs', 'computeCluster', 'supportServices',
  'systemManagement', 'clusterServices', 'operationWizard', 'clusterManagement', 'imageServices',
  'utilityTools', 'modelSources', 'projectUsers', 'configManagement', 'scriptLibrary',
  'systemScripts', 'logAudit', 'operationAudit', 'taskID', 'auditObject', 'auditCommand',
  'prepareCluster', 'addNodes', 'deleteNode', 'resources', 'imageManagement',
  'imageRepositoryName', 'imageRepositoryListDesc', 'createImageRepository',
  'imageRepositoryLocked', 'listenAddress', 'storagePath', 'viewImages', 'imageRepositoryImages',
  'repositoryName', 'imageTag', 'digest', 'imageSize', 'pushedAt', 'harborEndpoint',
  'noLibraryImages', 'viewServices', 'installHarborShort', 'configure', 'view', 'bits', 'method',
  'format', 'imageServiceInstall', 'imageServiceInstallDesc', 'imageServiceClusterHint',
  'noPreparedCluster', 'sourceCluster', 'deploymentNode', 'useMaintenanceHost',
  'customDeploymentNode', 'deploymentHost', 'copiedMaintenanceConfig', 'getDisks', 'installHarbor',
  'managementIP', 'listenPort', 'adminPassword', 'dataVolume', 'mountDir', 'selectedDisk',
  'blockType', 'mountPoint', 'totalSpace', 'freeSpace', 'formatStatus', 'selectClusterFirst',
  'selectDiskFirst', 'diskProbeFailed', 'imageServiceInstallWarning', 'solvaneCopyPath',
  'computePlanner', 'settings', 'projectManagement', 'basicSettings', 'dictionaryManagement',
  'scriptOverview', 'scriptDescription', 'scriptContent', 'scriptKey', 'scriptName',
  'selectScript', 'systemScriptReadonly', 'nodeCheckRequirements', 'dictionaryKey',
  'dictionaryValue', 'imageSources', 'imageSourceProvider', 'registryURL', 'registryPrivateHint',
  'providerCustom', 'providerAliyun', 'providerTencent', 'providerHuawei', 'providerAWS',
  'providerAzure', 'providerGoogle', 'providerHarbor', 'copyImage', 'copyImageDesc',
  'copyImageAccepted', 'imageCopyTasks', 'sourceImageAddress', 'sourceAuth', 'sourceAuthNone',
  'sourceAuthBasic', 'sourceAuthBearer', 'sourceModelName', 'targetNamespace', 'targetModelName',
  'targetAuthAutoFilled', 'cancelDelete', 'imageCopyCancelDeleteConfirm', 'sourceRepository',
  'sourceTag', 'targetImageRepository', 'targetRepository', 'targetTag',
  'noInstalledImageRepository', 'selectImageSourceFirst', 'selectImageRepositoryFirst',
  'projectName', 'createProject', 'createImageSource', 'createImage', 'createBuild', 'save',
  'archive', 'restore', 'saved', 'completed', 'currentStep', 'pendingStep', 'configName',
  'protocol', 'model', 'defaultConfig', 'sourceName', 'authType', 'lastSync', 'sync', 'synced',
  'catalog', 'imageName', 'repository', 'buildName', 'sourceImage', 'targetImage', 'provider',
  'parameters', 'context', 'precision', 'edit', 'test', 'clearKey', 'language', 'theme',
  'timezone', 'light', 'dark', 'gpu', 'concurrency', 'kvDtype', 'reserveRatio', 'gpuCount',
  'serverCount', 'totalVram', 'supportedConcurrency', 'weights', 'kvCache', 'framework',
  'gpusPerServer', 'frameworkOverhead', 'effectiveCapacity', 'plannerAdvice',
  'quantizationNotSupported', 'currentCluster', 'healthScore', 'readyNodes', 'environmentCheck',
  'initNode', 'checkReport', 'storagePlan', 'riskItems', 'kubeletDisk', 'batchCheck', 'batchInit',
  'registeredPrepared', 'noReport', 'componentCoverage', 'roleDistribution', 'masterRole',
  'etcdRole', 'workerRole', 'activeFleet', 'nodeReadiness', 'componentReadiness', 'openCluster',
  'clusterDetail', 'viewDetail', 'nodeEnvironment', 'nodeEnvironmentInfo', 'hardwareEnvironment',
  'osEnvironment', 'softwareEnvironment', 'acceleratorEnvironment', 'rdmaEnvironment',
  'recommendedKubeletDisk', 'checkedAt', 'initializedAt', 'noConflictingSoftware', 'noAccelerator',
  'noRdma', 'notChecked', 'actionShell', 'actionTest', 'actionCheck', 'actionInit', 'actionRetry',
  'actionReport', 'actionDelete', 'actionForceDelete', 'checkItems', 'detectedValue',
  'requiredValue', 'passed', 'failed', 'available', 'dangerOperation', 'handlingSuggestion',
  'blockingRisk', 'warningRisk', 'cleanupNodeEnv', 'cleanupNodeWarningShort', 'cleanupNodeWarning',
  'storageRepair', 'storageRepairWarning', 'selectStorageDevice', 'selectEligibleDisk',
  'noEligibleDisks', 'osUnsupportedAdvice', 'supportedOSList', 'softwareConflictAdvice',
  'firewalldActiveAdvice', 'storageInsufficientAdvice', 'acceleratorMissingAdvice',
  'acceleratorDriverAdvice', 'genericRiskAdvice', 'formattedDisk', 'unformattedDisk',
  'unmountedDisk', 'willFormatExt4', 'keepFilesystem', 'mountTargetAuto', 'storageRepairHint',
  'noRecentTask', 'planningResult', 'servingShape', 'memoryBudget', 'vramUsed', 'capacity',
  'operationStepAddCluster', 'operationStepInitCluster', 'operationStepAddNode',
  'operationStepActivateComponent', 'clusterInitLocked', 'requiredComponent', 'optionalComponent',
  'noComponentParams', 'componentRequiredProgress', 'componentDependencyMissing',
  'componentDeviceDesc', 'componentDeviceVariantHint', 'componentDBDesc', 'componentDBDataHint',
  'componentMonitorDesc', 'componentMonitorModeHint', 'componentMonitorDBConnHint',
  'componentMonitorDBTokenHint', 'componentMonitorServerPortHint', 'componentJupyterDesc',
  'componentJupyterProxyPortHint', 'componentToolsDesc', 'componentK8sMonitorDesc',
  'componentOSCDesc', 'componentRDMADesc', 'componentRDMAModeHint', 'eventReminders', 'unread',
  'markAllRead', 'clearReminders', 'noEvents', 'taskCompleted', 'taskFailed', 'docs',
];

// Texts that stay the same in every language.
const untranslated = new Set([
  'Toggle theme', 'Toggle color theme', 'UID', 'ID', 'Tag', 'Digest', 'Dockerfile', 'Bearer token',
  'TLS skip verify', 'root', 'none', 'basic', 'bearer', 'Admin', 'View', 'More', 'driver ok',
  'driver missing', 'RDMA', 'exit', 'TARSen-ClusterD', 'TARSen ClusterD',
]);

const frenchKeys = [
  'tabs', 'overview', 'imageManagement', 'computePlanner', 'settings', 'projectManagement',
  'basicSettings', 'imageSources', 'language', 'theme', 'timezone', 'light', 'dark', 'refresh',
  'signOut', 'login', 'daemonUnreachable', 'daemonFailed', 'totalItems', 'previousPage', 'nextPage',
];

const sorted = (keys) => [...keys].sort();
const texts = (value) => (Array.isArray(value) ? value : [value]);

function referencedBySource(key) {
  const pattern = new RegExp(`\\bt\\.${key}\\b|'${key}'`);
  return otherSources.some((src) => pattern.test(src));
}

test('the list has 456 distinct keys, and en and zh hold all of them and the same ones', () => {
  assert.equal(listedKeys.length, 456);
  assert.equal(new Set(listedKeys).size, 456);
  assert.deepEqual(sorted(Object.keys(zh)), sorted(Object.keys(en)));
  const missing = listedKeys.filter((k) => !(k in en));
  assert.deepEqual(missing, [], `listed keys without a text: ${missing.join(', ')}`);
  const listed = new Set(listedKeys);
  const stale = Object.keys(en).filter((k) => !listed.has(k) && !referencedBySource(k));
  assert.deepEqual(stale, [], `keys outside the list that no console source reads: ${stale}`);
});

test('no text is empty and tabs holds three labels in every language', () => {
  for (const [lang, dict] of Object.entries({en, zh, fr})) {
    for (const [key, value] of Object.entries(dict)) {
      for (const text of texts(value)) {
        assert.equal(typeof text, 'string', `${lang}.${key}`);
        assert.notEqual(text.trim(), '', `${lang}.${key} is empty`);
      }
    }
    assert.ok(Array.isArray(dict.tabs) && dict.tabs.length === 3, `${lang}.tabs`);
  }
});

test('every Chinese text is written in Chinese, but for the fixed untranslated texts', () => {
  const han = /[\u3400-\u9fff]/;
  const copied = [];
  const latinOnly = [];
  for (const key of Object.keys(en)) {
    const enTexts = texts(en[key]);
    texts(zh[key]).forEach((text, i) => {
      if (untranslated.has(text)) return;
      if (text === enTexts[i]) copied.push(key);
      else if (!han.test(text)) latinOnly.push(key);
    });
  }
  assert.deepEqual(copied, [], `zh texts equal to the English ones: ${copied.join(', ')}`);
  assert.deepEqual(latinOnly, [], `zh texts without Chinese: ${latinOnly.join(', ')}`);
});

test('fr is the English dictionary with exactly the twenty-one French texts on top', () => {
  assert.deepEqual(sorted(Object.keys(fr)), sorted(Object.keys(en)));
  const differing = Object.keys(en).filter((k) => JSON.stringify(fr[k]) !== JSON.stringify(en[k]));
  assert.deepEqual(sorted(differing), sorted(frenchKeys));
});

test('placeholders the pages replace are present in every language', () => {
  const cases = [['cleanupNodeWarning', ['{ip}']], ['storageRepairWarning', ['{ip}', '{devices}']],
    ['totalItems', ['{n}']]];
  for (const [lang, dict] of Object.entries({en, zh, fr})) {
    for (const [key, holes] of cases) {
      for (const hole of holes) assert.ok(dict[key].includes(hole), `${lang}.${key} lacks ${hole}`);
    }
  }
});

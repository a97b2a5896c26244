// The sign-in page, also the first-administrator page while the daemon has
// no user. The forms submit only through their buttons.
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages.login = consolePage(`
  <div class="login-page">
    <div class="login-page__brand">
      <img src="/static/images/tarsen-icon.png" alt="TARSen" class="login-page__logo">
      <span class="login-page__brand-text">TARSen ClusterD</span>
    </div>
    <div class="login-page__toolbar">
      <a href="/" class="login-page__home">{{ t.home }}</a>
      <language-menu></language-menu>
    </div>
    <div class="login-page__hero">
      <h1 class="type-display login-page__hero-title">{{ t.loginHeroTitle }}</h1>
      <p class="login-page__hero-desc">{{ t.loginHeroDesc }}</p>
      <ul class="login-page__features">
        <li><lucide-icon name="cpu" :size="18"></lucide-icon><span>{{ t.efficientComputing }}</span></li>
        <li><lucide-icon name="shield-check" :size="18"></lucide-icon><span>{{ t.dataSecurity }}</span></li>
        <li><lucide-icon name="activity" :size="18"></lucide-icon><span>{{ t.intelligentAnalysis }}</span></li>
        <li><lucide-icon name="scroll-text" :size="18"></lucide-icon><span>{{ t.processManagement }}</span></li>
      </ul>
    </div>
    <div class="login-page__panel">
      <div class="login-page__caption">tarsen-clusterd</div>
      <h2 class="type-h2 login-page__title">{{ setupRequired ? t.setupTitle : t.loginTitle }}</h2>
      <alert v-if="authError" variant="error" :title="t.error" :desc="authError" class="login-page__error"></alert>
      <div class="login-page__tab">{{ setupRequired ? t.createAdmin : t.accountLogin }}</div>
      <el-form v-if="setupRequired" class="modern-form" label-position="top" @submit.prevent>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="user-plus" :size="16"></lucide-icon><span>{{ t.createAdmin }}</span></div>
          <el-form-item :label="t.username"><el-input v-model="setupForm.username" name="username" autocomplete="username"></el-input></el-form-item>
          <el-form-item :label="t.password"><el-input v-model="setupForm.password" name="password" type="password" show-password autocomplete="new-password"></el-input></el-form-item>
        </div>
        <el-button type="primary" class="login-page__submit" :loading="submitting.setupAdmin" @click="setupAdmin">{{ t.createAdmin }}</el-button>
      </el-form>
      <el-form v-else class="modern-form" label-position="top" @submit.prevent>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="log-in" :size="16"></lucide-icon><span>{{ t.login }}</span></div>
          <el-form-item :label="t.username"><el-input v-model="loginForm.username" name="username" autocomplete="username"></el-input></el-form-item>
          <el-form-item :label="t.password"><el-input v-model="loginForm.password" name="password" type="password" show-password autocomplete="current-password"></el-input></el-form-item>
        </div>
        <el-button type="primary" class="login-page__submit" :loading="submitting.login" @click="login">{{ t.login }}</el-button>
      </el-form>
    </div>
  </div>`, {
  setupPage: (ctx) => fromShell(ctx, 't', 'setupRequired', 'authError', 'setupForm', 'submitting', 'setupAdmin',
    'loginForm', 'login'),
});

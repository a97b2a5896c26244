// The two themes: tables of style variables written onto the document root.
// The light table leaves out what only the dark one sets; those are removed
// when the light theme is applied, so the stylesheet's values apply again.

const TarsenTheme = (() => {
  const darkVars = {
    '--ui-topnav-bg': '#2d2241',
    '--ui-topnav-accent': '#2d2240',
    '--ui-topnav-muted': '#e1daed',
    '--ui-sidebar-bg': '#18181b',
    '--ui-sidebar-border': '#27272a',
    '--ui-sidebar-foreground': '#fafafa',
    '--ui-sidebar-muted': '#8b93a5',
    '--ui-sidebar-active-bg': '#27272a',
    '--ui-sidebar-active-fg': '#fafafa',
    '--ui-body-bg': '#09090b',
    '--ui-bg-page': '#09090b',
    '--ui-bg-card': '#18181b',
    '--ui-accent': '#27272a',
    '--ui-bg-muted': '#27272a',
    '--ui-text-muted': '#8b93a5',
    '--ui-border-soft': '#323238',
    '--ui-border-default': '#27272a',
    '--ui-border-strong': '#52525b',
    '--ui-input': '#18181b',
    '--ui-text-primary': '#fafafa',
    '--ui-text-secondary': '#d4d4d8',
    '--ui-text-placeholder': '#83838c',
    '--ui-text-disabled': '#71717a',
    '--ui-color-primary': '#a89eff',
    '--ui-color-success': '#4ade80',
    '--ui-color-warning': '#fbbf24',
    '--ui-color-destructive': '#f87171',
    '--ui-color-info': '#7a9ac8',
    // Dark text on the light brand fill of the dark theme.
    '--ui-text-on-brand': '#1a1025',
    '--ui-layout-shell-bg': 'linear-gradient(180deg, #09090b 0%, #111114 18%, #09090b 100%)',
    '--ui-bg-disabled': '#202024',
    '--ui-color-primary-subtle': '#221838',
    '--ui-badge-purple-bg': '#221838',
    '--ui-badge-purple-fg': '#9878c8',
    '--ui-badge-blue-bg': '#1c2438',
    '--ui-badge-blue-fg': '#7a9ac8',
    '--ui-badge-green-bg': '#1a2820',
    '--ui-badge-green-fg': '#5f9a78',
    '--ui-badge-orange-bg': '#2a1c12',
    '--ui-badge-orange-fg': '#b57c4a',
    '--ui-badge-yellow-bg': '#261e0c',
    '--ui-badge-yellow-fg': '#a08838',
    '--el-border-color': '#27272a',
    '--el-bg-color': '#09090b',
    '--el-bg-color-page': '#27272a',
    '--el-text-color-primary': '#fafafa',
    '--el-text-color-regular': '#8b93a5',
    '--el-text-color-secondary': '#8b93a5',
    '--el-fill-color-blank': '#18181b',
    '--el-fill-color-light': '#27272a',
    '--el-fill-color': '#303030',
    '--el-fill-color-darker': '#424243',
    '--el-color-primary': '#a89eff',
    '--el-bg-color-overlay': '#18181b',
    '--el-disabled-bg-color': '#1c1c1e',
    '--el-disabled-border-color': '#414243',
    '--el-mask-color': 'rgba(0,0,0,0.8)',
    '--ui-ring': '#d4d4d8',
    '--ui-color-success-subtle': '#052e16',
    '--ui-color-warning-subtle': '#2a1a00',
    '--ui-color-destructive-subtle': '#2a0a0a',
  };
  const lightVars = {
    '--ui-topnav-bg': '#1a1025',
    '--ui-topnav-accent': '#2d2240',
    '--ui-topnav-muted': '#8b7fa0',
    '--ui-sidebar-bg': '#fafafa',
    '--ui-sidebar-border': '#e4e4e7',
    '--ui-sidebar-foreground': '#09090b',
    '--ui-sidebar-muted': '#71717a',
    '--ui-sidebar-active-bg': '#e4e4e7',
    '--ui-sidebar-active-fg': '#18181b',
    '--ui-body-bg': '#ffffff',
    '--ui-bg-page': '#ffffff',
    '--ui-bg-card': '#ffffff',
    '--ui-accent': '#f4f4f5',
    '--ui-bg-muted': '#f4f4f5',
    '--ui-text-muted': '#686871',
    '--ui-border-soft': '#ececf1',
    '--ui-border-default': '#e4e4e7',
    '--ui-border-strong': '#d4d4d8',
    '--ui-input': '#ffffff',
    '--ui-text-primary': '#09090b',
    '--ui-text-secondary': '#3f3f46',
    '--ui-text-placeholder': '#747480',
    '--ui-text-disabled': '#a1a1aa',
    '--ui-color-primary': '#6349f5',
    '--ui-color-info': '#4a6298',
    '--ui-layout-shell-bg': 'linear-gradient(133deg, #daeeff 0%, #f5faff 10%, #f9faff 58%, #fcfcff 100%)',
    '--ui-bg-disabled': '#fafafb',
    '--ui-color-primary-subtle': '#ece9f9',
    '--ui-badge-purple-bg': '#f2eef8',
    '--ui-badge-purple-fg': '#6a4e9a',
    '--ui-badge-blue-bg': '#eef1f8',
    '--ui-badge-blue-fg': '#4a6298',
    '--ui-badge-green-bg': '#eef5f0',
    '--ui-badge-green-fg': '#3a7252',
    '--ui-badge-orange-bg': '#f8f1ec',
    '--ui-badge-orange-fg': '#8a5e38',
    '--ui-badge-yellow-bg': '#f7f4ea',
    '--ui-badge-yellow-fg': '#7a6228',
    '--el-border-color': '#e4e4e7',
    '--el-bg-color': '#ffffff',
    '--el-bg-color-page': '#f4f4f5',
    '--el-text-color-primary': '#09090b',
    '--el-text-color-regular': '#686871',
    '--el-text-color-secondary': '#686871',
    '--el-fill-color-blank': '#ffffff',
    '--el-fill-color-light': '#f4f4f5',
    '--el-fill-color': '#f0f0f0',
    '--el-color-primary': '#6349f5',
    '--el-bg-color-overlay': '#ffffff',
    '--el-disabled-bg-color': '#f5f5f5',
    '--el-disabled-border-color': '#e4e4e7',
    '--el-mask-color': 'rgba(255,255,255,0.9)',
    '--ui-ring': '#18181b',
    '--ui-color-success-subtle': '#ecfdf5',
    '--ui-color-warning-subtle': '#fef3c7',
    '--ui-color-destructive-subtle': '#fef2f2',
  };
  const darkOnly = ['--ui-color-success', '--ui-color-warning', '--ui-color-destructive', '--ui-text-on-brand', '--el-fill-color-darker'];

  // A transition running while the variables change keeps painting the old
  // theme's colour after it ends: a table row whose hover fades out as the
  // pointer leaves it for the theme button stayed light grey in dark. The
  // switch holds transitions off until two frames have been drawn with the
  // new values, which cancels those already running.
  function holdTransitions() {
    const html = document.documentElement;
    html.classList.add('theme-switching');
    requestAnimationFrame(() => requestAnimationFrame(() => html.classList.remove('theme-switching')));
  }

  // Applies a theme and returns true for the dark one.
  function applyTheme(theme) {
    const dark = theme === 'dark';
    holdTransitions();
    const root = document.documentElement.style;
    for (const [name, value] of Object.entries(dark ? darkVars : lightVars)) {
      root.setProperty(name, value);
    }
    if (!dark) for (const name of darkOnly) root.removeProperty(name);
    document.documentElement.classList.toggle('dark', dark);
    return dark;
  }

  return {darkVars, lightVars, darkOnly, applyTheme};
})();

export {TarsenTheme};

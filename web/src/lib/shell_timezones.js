// Time-zone choices and the display of times.

const TarsenTime = (() => {
  const priorityZones = ['UTC', 'Asia/Shanghai', 'Asia/Hong_Kong', 'Asia/Taipei',
    'Asia/Singapore', 'Asia/Tokyo', 'Asia/Seoul', 'Asia/Dubai', 'Europe/London', 'Europe/Berlin',
    'Europe/Paris', 'America/New_York', 'America/Chicago', 'America/Denver',
    'America/Los_Angeles'];
  const furtherZones = ['Africa/Cairo', 'Africa/Casablanca', 'Africa/Johannesburg',
    'Africa/Lagos', 'Africa/Nairobi', 'America/Anchorage', 'America/Argentina/Buenos_Aires',
    'America/Bogota', 'America/Caracas', 'America/Halifax', 'America/Lima',
    'America/Mexico_City', 'America/Phoenix', 'America/Santiago', 'America/Sao_Paulo',
    'America/St_Johns', 'America/Toronto', 'America/Vancouver', 'Asia/Almaty', 'Asia/Bangkok',
    'Asia/Ho_Chi_Minh', 'Asia/Jakarta', 'Asia/Jerusalem', 'Asia/Karachi', 'Asia/Kathmandu',
    'Asia/Kolkata', 'Asia/Kuala_Lumpur', 'Asia/Manila', 'Asia/Riyadh', 'Asia/Tashkent',
    'Asia/Tehran', 'Asia/Yangon', 'Australia/Adelaide', 'Australia/Brisbane', 'Australia/Darwin',
    'Australia/Melbourne', 'Australia/Perth', 'Australia/Sydney', 'Europe/Amsterdam',
    'Europe/Athens', 'Europe/Brussels', 'Europe/Dublin', 'Europe/Helsinki', 'Europe/Istanbul',
    'Europe/Lisbon', 'Europe/Madrid', 'Europe/Moscow', 'Europe/Rome', 'Europe/Stockholm',
    'Europe/Vienna', 'Europe/Warsaw', 'Pacific/Auckland', 'Pacific/Guam', 'Pacific/Honolulu'];

  function browserZone() {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone || 'Local';
    } catch {
      return 'Local';
    }
  }

  // The options of the time-zone selector, built once.
  function timezoneOptions() {
    const options = [{value: 'browser', label: `Browser (${browserZone()})`}];
    const seen = new Set(['browser']);
    let supported = [];
    try {
      if (typeof Intl.supportedValuesOf === 'function') supported = Intl.supportedValuesOf('timeZone');
    } catch {
      supported = [];
    }
    for (const zone of [...priorityZones, ...supported, ...furtherZones]) {
      if (!zone || seen.has(zone)) continue;
      seen.add(zone);
      options.push({value: zone, label: zone});
    }
    return options;
  }

  function zoneAccepted(zone) {
    try {
      new Intl.DateTimeFormat(undefined, {timeZone: zone});
      return true;
    } catch {
      return false;
    }
  }

  // Making a formatter is most of the cost of formatting a time, and a node
  // table formats thousands: each zone's is made once. The fields are those
  // a date's own toLocaleString shows.
  const formatters = new Map();
  function formatterFor(zone) {
    const key = zone && zone !== 'browser' ? String(zone) : '';
    let f = formatters.get(key);
    if (!f) {
      /** @type {Intl.DateTimeFormatOptions} */
      const options = {year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric',
        second: 'numeric'};
      if (key && zoneAccepted(key)) options.timeZone = key;
      f = new Intl.DateTimeFormat(undefined, options);
      formatters.set(key, f);
    }
    return f;
  }

  // A time as the browser's locale text in the chosen zone ("browser": its own).
  function fmtTime(value, zone) {
    if (value === undefined || value === null || value === '') return '-';
    const date = new Date(value);
    if (Number.isNaN(date.getTime())) return String(value);
    return formatterFor(zone).format(date);
  }

  return {timezoneOptions, browserZone, fmtTime, zoneAccepted};
})();

export {TarsenTime};

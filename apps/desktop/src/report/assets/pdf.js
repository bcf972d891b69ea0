;
// Re-renders every timestamp of the page in the report's time zone and language before it is
// printed. The server-side texts stay wherever this does not run; 'iso' times are never touched.
(function () {
  const dateParts = { month: 'short', day: 'numeric', year: 'numeric' };
  const clock = { hour: '2-digit', minute: '2-digit', hour12: false, hourCycle: 'h23' };
  const make = (options) => new Intl.DateTimeFormat(reportLocale, Object.assign({ timeZone: reportTimeZone }, options));
  const formatters = {
    date: make(dateParts),
    day: make(dateParts),
    time: make(clock),
    datetime: make(Object.assign({}, dateParts, clock)),
  };
  // Made once: a page holds one such time per message.
  const timeWithSeconds = make(Object.assign({ second: '2-digit' }, clock));
  const zoneNames = new Intl.DateTimeFormat('en-US', { timeZone: reportTimeZone, timeZoneName: 'short' });

  function formatTimeWithZone(date) {
    const time = timeWithSeconds.format(date);
    const zone = zoneNames.formatToParts(date).find((part) => part.type === 'timeZoneName');
    return zone && zone.value ? time + ' (' + zone.value + ')' : time;
  }

  document.querySelectorAll('[data-utc-ms][data-ts-kind]').forEach((element) => {
    const raw = Number(element.getAttribute('data-utc-ms'));
    const kind = element.getAttribute('data-ts-kind');
    if (!Number.isFinite(raw) || !kind || kind === 'iso') return;
    try {
      if (kind === 'time-with-zone') {
        element.textContent = formatTimeWithZone(new Date(raw));
        return;
      }
      const formatter = Object.prototype.hasOwnProperty.call(formatters, kind) ? formatters[kind] : null;
      if (formatter) element.textContent = formatter.format(new Date(raw));
    } catch (error) {
      // A time outside the browser's calendar keeps its server-side text; the others go on.
    }
  });
})();

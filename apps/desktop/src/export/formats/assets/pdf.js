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
  const datetimeWithSeconds = make(Object.assign({ second: '2-digit' }, dateParts, clock));
  // Every clock time keeps the zone's name written with the page, " (CET)": the time-zone
  // database's abbreviation, as the report's other zoned times ("Report generated") give it. The
  // browser's own names ("GMT+1") would put a second form of the same zone into one document, and
  // without a name the two readings of a night the clock goes back would print alike. A range
  // bound and the first and last message ('datetime-with-zone') carry their seconds.
  const zoned = {
    time: formatters.time,
    datetime: formatters.datetime,
    'time-with-zone': timeWithSeconds,
    'datetime-with-zone': datetimeWithSeconds,
  };

  function zoneSuffix(element) {
    const match = / \([^()]*\)$/.exec(element.textContent || '');
    return match ? match[0] : '';
  }

  document.querySelectorAll('[data-utc-ms][data-ts-kind]').forEach((element) => {
    const raw = Number(element.getAttribute('data-utc-ms'));
    const kind = element.getAttribute('data-ts-kind');
    if (!Number.isFinite(raw) || !kind || kind === 'iso') return;
    try {
      if (Object.prototype.hasOwnProperty.call(zoned, kind)) {
        element.textContent = zoned[kind].format(new Date(raw)) + zoneSuffix(element);
        return;
      }
      const formatter = Object.prototype.hasOwnProperty.call(formatters, kind) ? formatters[kind] : null;
      if (formatter) element.textContent = formatter.format(new Date(raw));
    } catch (error) {
      // A time outside the browser's calendar keeps its server-side text; the others go on.
    }
  });
})();

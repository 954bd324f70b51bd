<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>Torvan Miravo</source>
        <translation>Torvan Miravo</translation>
    </message>
    <message>
        <source>Select ori File Directory</source>
        <translation>选择ori文件目录</translation>
    </message>
</context>
</TS>
